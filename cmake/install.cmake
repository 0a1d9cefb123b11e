# Install rules and the packages made from them (CPack): the Debian package on Linux, the per-user
# NSIS installer on Windows. Both lay the client out as it runs from its build folder: the host
# program, data/app.so, the assets in data/lumen_assets and the core "xray" beside the program
# (the first of the launcher's candidate folders). The update archive (scripts/release.sh) is the
# same install folder zipped, so an update replaces exactly what the package installed.
#
# Publisher settings are cache variables like the build settings; the build settings themselves
# (API base URLs, server key, update key, version) are set at the top of CMakeLists.txt.
set(VEDOVOZI_APP_ID "example.vedovozi.VedovOZI" CACHE STRING
    "Desktop entry, icon and AppStream id: the publisher's domain reversed, then the program's name")
set(VEDOVOZI_PACKAGE_MAINTAINER "VedovOZI maintainers <maintainers@vedovozi.example>" CACHE STRING
    "Maintainer of the Debian package (name <e-mail>)")
set(VEDOVOZI_HOMEPAGE "https://vedovozi.example/" CACHE STRING "Home page named by the packages")

set(VEDOVOZI_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/cmake/packaging)
set(VEDOVOZI_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(CPACK_PACKAGE_NAME vedovozi)
set(CPACK_PACKAGE_VENDOR VedovOZI)
set(CPACK_PACKAGE_VERSION ${VEDOVOZI_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the VedovOZI VPN service")
set(CPACK_PACKAGE_CONTACT "${VEDOVOZI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${VEDOVOZI_HOMEPAGE}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  # The install folder is the program's folder: the updater writes into it, so it is per user.
  install(TARGETS revididi_voduzi RUNTIME DESTINATION .)
  # The library's file only: its import library is a build product, not part of the install folder.
  install(FILES $<TARGET_FILE:app> DESTINATION data)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/assets/ DESTINATION data/lumen_assets)
  set(VEDOVOZI_XRAY_EXE "" CACHE FILEPATH "xray.exe from the Xray core's own release, installed beside the program")
  if(VEDOVOZI_XRAY_EXE)
    install(PROGRAMS ${VEDOVOZI_XRAY_EXE} DESTINATION .)
  endif()
  include(${VEDOVOZI_PACKAGING_DIR}/nsis.cmake)
  set(CPACK_GENERATOR NSIS)
  include(CPack)
elseif(UNIX AND NOT APPLE)
  # /usr/lib/vedovozi holds the install folder; /usr/bin/vedovozi is a link to the program, which
  # finds its data folder and core through /proc/self/exe, not through the name it was started by.
  set(VEDOVOZI_INSTALL_DIR lib/vedovozi)
  install(TARGETS revididi_voduzi RUNTIME DESTINATION ${VEDOVOZI_INSTALL_DIR})
  install(TARGETS app LIBRARY DESTINATION ${VEDOVOZI_INSTALL_DIR}/data)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/assets/ DESTINATION ${VEDOVOZI_INSTALL_DIR}/data/lumen_assets)
  if(TARGET xray-adapter)
    # The adapter drives Debian's v2ray (a dependency of the package) under the core's name.
    install(TARGETS xray-adapter RUNTIME DESTINATION ${VEDOVOZI_INSTALL_DIR})
  endif()
  install(CODE "
    set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(MAKE_DIRECTORY \"\${_bin}\")
    file(CREATE_LINK ../${VEDOVOZI_INSTALL_DIR}/revididi_voduzi \"\${_bin}/vedovozi\" SYMBOLIC)
    message(STATUS \"Installing: \${_bin}/vedovozi -> ../${VEDOVOZI_INSTALL_DIR}/revididi_voduzi\")")

  # Desktop entry, AppStream metadata, the icon in the hicolor sizes (made from app/assets/icon.png
  # with ImageMagick, without time stamps, so the package is the same from the same sources).
  string(TIMESTAMP VEDOVOZI_RELEASE_DATE "%Y-%m-%d" UTC)
  configure_file(${VEDOVOZI_PACKAGING_DIR}/vedovozi.desktop.in ${VEDOVOZI_PACKAGING_OUT}/${VEDOVOZI_APP_ID}.desktop @ONLY)
  configure_file(${VEDOVOZI_PACKAGING_DIR}/metainfo.xml.in
    ${VEDOVOZI_PACKAGING_OUT}/${VEDOVOZI_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${VEDOVOZI_PACKAGING_OUT}/${VEDOVOZI_APP_ID}.desktop DESTINATION share/applications)
  install(FILES ${VEDOVOZI_PACKAGING_OUT}/${VEDOVOZI_APP_ID}.metainfo.xml DESTINATION share/metainfo)

  find_program(VEDOVOZI_CONVERT convert)
  set(VEDOVOZI_ICON_SIZES 16 24 32 48 64 128 256 512)
  if(VEDOVOZI_CONVERT)
    set(_icons)
    foreach(size ${VEDOVOZI_ICON_SIZES})
      set(_png ${VEDOVOZI_PACKAGING_OUT}/icons/${size}x${size}/${VEDOVOZI_APP_ID}.png)
      add_custom_command(OUTPUT ${_png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${VEDOVOZI_PACKAGING_OUT}/icons/${size}x${size}
        COMMAND ${VEDOVOZI_CONVERT} ${PROJECT_SOURCE_DIR}/app/assets/icon.png -resize ${size}x${size} -strip
          -define png:exclude-chunks=date,time PNG32:${_png}
        DEPENDS ${PROJECT_SOURCE_DIR}/app/assets/icon.png
        VERBATIM)
      list(APPEND _icons ${_png})
      install(FILES ${_png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(vedovozi_icons ALL DEPENDS ${_icons})
  else()
    message(WARNING "ImageMagick's convert was not found: the package will have no icons (scripts/setup.sh installs it)")
  endif()

  # Debian's documentation files: the copyright and a compressed changelog naming this version.
  string(TIMESTAMP VEDOVOZI_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${VEDOVOZI_PACKAGING_DIR}/changelog.in ${VEDOVOZI_PACKAGING_OUT}/changelog @ONLY)
  find_program(VEDOVOZI_GZIP gzip)
  if(VEDOVOZI_GZIP)
    add_custom_command(OUTPUT ${VEDOVOZI_PACKAGING_OUT}/changelog.gz
      COMMAND ${VEDOVOZI_GZIP} -9nkf ${VEDOVOZI_PACKAGING_OUT}/changelog
      DEPENDS ${VEDOVOZI_PACKAGING_OUT}/changelog
      VERBATIM)
    add_custom_target(vedovozi_changelog ALL DEPENDS ${VEDOVOZI_PACKAGING_OUT}/changelog.gz)
    install(FILES ${VEDOVOZI_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/vedovozi)
  endif()
  install(FILES ${VEDOVOZI_PACKAGING_DIR}/copyright DESTINATION share/doc/vedovozi)
  if(VEDOVOZI_GZIP)
    add_custom_command(OUTPUT ${VEDOVOZI_PACKAGING_OUT}/vedovozi.1.gz
      COMMAND ${VEDOVOZI_GZIP} -9nc ${VEDOVOZI_PACKAGING_DIR}/vedovozi.1 > ${VEDOVOZI_PACKAGING_OUT}/vedovozi.1.gz
      DEPENDS ${VEDOVOZI_PACKAGING_DIR}/vedovozi.1)
    add_custom_target(vedovozi_manpage ALL DEPENDS ${VEDOVOZI_PACKAGING_OUT}/vedovozi.1.gz)
    install(FILES ${VEDOVOZI_PACKAGING_OUT}/vedovozi.1.gz DESTINATION share/man/man1)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # CPack puts the summary first; the lines stay under 80 characters.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Signs in to the VedovOZI service, shows the subscription, the data used
and the devices, and connects to the service's proxy nodes through a
local proxy core that the client starts: an adapter over Debian's v2ray.")
  # The libraries come from dpkg-shlibdeps; the QML modules, plug-ins and the core's engine are
  # loaded at run time, so they are named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "v2ray, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, libqt6svg6, fonts-dejavu-core")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

  # The Windows installer's script, compiled here by scripts/nsis-check.sh against a staged copy of
  # the Windows file list: the same settings as the Windows build, the files from $VEDOVOZI_NSIS_STAGE.
  configure_file(${VEDOVOZI_PACKAGING_DIR}/CPackNSISCheckConfig.cmake.in
    ${CMAKE_BINARY_DIR}/CPackNSISCheckConfig.cmake @ONLY)
  include(CPack)
endif()
