# The VPN engine. Headers are listed too, so that AUTOMOC sees the QObject classes declared in
# headers without a source file of the same name.
file(GLOB VPN_SOURCES CONFIGURE_DEPENDS ${APP_ROOT}/services/vpn/*.cpp ${APP_ROOT}/services/vpn/*.h)
if(VPN_SOURCES)
  vedovozi_layer(vedovozi_vpn SOURCES ${VPN_SOURCES}
    DEPS vedovozi_api Qt6::Network QCoro6::Network nlohmann_json::nlohmann_json)
else()
  add_library(vedovozi_vpn INTERFACE)
  target_link_libraries(vedovozi_vpn INTERFACE vedovozi_api)
endif()

# The statistics channel's gRPC client: the plug-in data/stats_channel.so, beside data/app.so,
# loaded by the engine on the first connect (app/services/vpn/stats_channel.h). Nothing else in the
# client links gRPC. Whatever links the engine is built after it, so tests find it in bin/data/.
add_library(stats_channel MODULE ${APP_ROOT}/stats_channel/stats_channel_plugin.cpp)
target_include_directories(stats_channel PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(stats_channel PRIVATE vedovozi_grpcpp vedovozi_warnings)
set_target_properties(stats_channel PROPERTIES
  PREFIX ""
  OUTPUT_NAME stats_channel
  SUFFIX ".so"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  AUTOMOC OFF
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data)
if(TARGET vedovozi_vpn AND VPN_SOURCES)
  add_dependencies(vedovozi_vpn stats_channel)
endif()
