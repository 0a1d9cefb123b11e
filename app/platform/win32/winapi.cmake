# The Win32 layer (plain C++, no Qt): the Windows build links it into the application library and
# the host program; tests/win32 builds it with MinGW-w64 and runs its tests under Wine.
get_filename_component(_winapi_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
add_library(vedovozi_winapi STATIC ${CMAKE_CURRENT_LIST_DIR}/winapi.cpp ${CMAKE_CURRENT_LIST_DIR}/winapi.h
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp ${CMAKE_CURRENT_LIST_DIR}/tray.h)
target_include_directories(vedovozi_winapi PUBLIC ${_winapi_root})
target_compile_definitions(vedovozi_winapi PRIVATE UNICODE _UNICODE)
target_link_libraries(vedovozi_winapi PUBLIC advapi32 crypt32 dwmapi ole32 shell32 user32 version)
