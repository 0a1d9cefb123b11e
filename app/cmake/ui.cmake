# Shell, tray, screens and the loadable library data/app.so.
#
# vedovozi_ui (static) holds every C++ type the QML views use together with the QML files, as one
# QML module "VedovOZI". Screens and widgets are picked up by folder, so a new view-model or view
# only has to be dropped into a feature folder of app/screens/ (signin/, home/, servers/, account/,
# updates/, settings/) or into app/widgets/. QML files are served flat from
# qrc:/VedovOZI/<Name>.qml whatever folder they live in (see app/shell/README.md).
file(GLOB UI_CPP_SOURCES CONFIGURE_DEPENDS
  ${APP_ROOT}/shell/*.cpp ${APP_ROOT}/shell/*.h
  ${APP_ROOT}/screens/*/*.cpp ${APP_ROOT}/screens/*/*.h
  ${APP_ROOT}/widgets/*.cpp ${APP_ROOT}/widgets/*.h)
foreach(n system_tray_service update_service diagnostics clipboard url_launcher)
  foreach(ext h cpp)
    if(EXISTS ${APP_ROOT}/services/${n}.${ext})
      list(APPEND UI_CPP_SOURCES ${APP_ROOT}/services/${n}.${ext})
    endif()
  endforeach()
endforeach()
file(GLOB UI_QML_FILES CONFIGURE_DEPENDS
  ${APP_ROOT}/shell/*.qml ${APP_ROOT}/screens/*/*.qml ${APP_ROOT}/widgets/*.qml)
foreach(f ${UI_QML_FILES})
  get_filename_component(qml_name ${f} NAME)
  set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS ${qml_name})
endforeach()
# QML singletons: the theme and the icon names.
set_source_files_properties(${APP_ROOT}/widgets/Theme.qml ${APP_ROOT}/widgets/Icons.qml
  PROPERTIES QT_QML_SINGLETON_TYPE TRUE)

add_library(vedovozi_ui STATIC ${UI_CPP_SOURCES})
target_include_directories(vedovozi_ui PUBLIC ${PROJECT_SOURCE_DIR})
# The type registrar includes the QML_ELEMENT headers by their bare file names.
set(UI_SCREEN_DIRS)
file(GLOB screen_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${APP_ROOT}/screens/*)
foreach(d ${screen_entries})
  if(IS_DIRECTORY ${d})
    list(APPEND UI_SCREEN_DIRS ${d})
  endif()
endforeach()
target_include_directories(vedovozi_ui PRIVATE
  ${APP_ROOT}/shell ${UI_SCREEN_DIRS} ${APP_ROOT}/widgets ${APP_ROOT}/services)
target_compile_definitions(vedovozi_ui PUBLIC QT_NO_KEYWORDS)
target_link_libraries(vedovozi_ui
  PUBLIC vedovozi_vpn vedovozi_libzip Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2 $<$<NOT:$<PLATFORM_ID:Windows>>:Qt6::Widgets> Qt6::Svg
  PRIVATE vedovozi_warnings)
# The module is linked statically into data/app.so: no plugin, the types are registered when
# vedovozi::registerQmlModule() (app/shell/qml_module.cpp) pulls the registration in.
qt_add_qml_module(vedovozi_ui
  URI VedovOZI
  VERSION 1.0
  NO_PLUGIN
  RESOURCE_PREFIX /
  OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/VedovOZI
  QML_FILES ${UI_QML_FILES})

add_library(app SHARED ${APP_ROOT}/main.cpp)
target_include_directories(app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(app PRIVATE vedovozi_ui vedovozi_warnings)
set_target_properties(app PROPERTIES
  PREFIX ""
  OUTPUT_NAME app
  SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data)
# The assets (icons, fonts, flags) beside the library: data/lumen_assets. Copied whenever one of
# them changes; the UI layer depends on them so tests that render views find them too.
file(GLOB_RECURSE APP_ASSET_FILES CONFIGURE_DEPENDS ${APP_ROOT}/assets/*)
set(APP_ASSETS_STAMP ${CMAKE_BINARY_DIR}/bin/data/lumen_assets/.stamp)
add_custom_command(OUTPUT ${APP_ASSETS_STAMP}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${APP_ROOT}/assets ${CMAKE_BINARY_DIR}/bin/data/lumen_assets
  COMMAND ${CMAKE_COMMAND} -E touch ${APP_ASSETS_STAMP}
  DEPENDS ${APP_ASSET_FILES}
  VERBATIM)
add_custom_target(vedovozi_assets DEPENDS ${APP_ASSETS_STAMP})
add_dependencies(vedovozi_ui vedovozi_assets)
