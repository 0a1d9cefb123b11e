# Shell, tray, screens and the loadable library data/app.so.
add_library(app SHARED ${APP_ROOT}/main.cpp)
target_include_directories(app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(app PRIVATE vedovozi_vpn Qt6::Gui Qt6::Qml Qt6::Quick vedovozi_warnings)
set_target_properties(app PROPERTIES
  PREFIX ""
  OUTPUT_NAME app
  SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data)
