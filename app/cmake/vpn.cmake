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
