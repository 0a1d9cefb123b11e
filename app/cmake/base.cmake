# Log, platform layers, identity and local persistence.
file(GLOB BASE_PLATFORM_SOURCES CONFIGURE_DEPENDS ${APP_ROOT}/platform/*.cpp)
set(BASE_SERVICE_NAMES vpn_log app_info device_identity oem_battery session server_preference app_settings)
set(BASE_SOURCES ${APP_ROOT}/errors.cpp ${BASE_PLATFORM_SOURCES})
foreach(n ${BASE_SERVICE_NAMES})
  if(EXISTS ${APP_ROOT}/services/${n}.cpp)
    list(APPEND BASE_SOURCES ${APP_ROOT}/services/${n}.cpp)
  endif()
endforeach()
vedovozi_layer(vedovozi_base SOURCES ${BASE_SOURCES}
  DEPS Qt6::Core QCoro6::Core vedovozi_wire vedovozi_build_config)
if(WIN32)
  # DPAPI, the version resource, the computer name: the Win32 layer.
  include(${APP_ROOT}/platform/win32/winapi.cmake)
  target_link_libraries(vedovozi_winapi PRIVATE vedovozi_warnings)
  target_link_libraries(vedovozi_base PUBLIC vedovozi_winapi)
endif()
