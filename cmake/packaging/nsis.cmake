# The Windows installer's settings (CPack NSIS with the template beside this file). Included by the
# Windows build's install rules and by the Linux check config, which runs the same script through
# makensis. Needs VEDOVOZI_VERSION and VEDOVOZI_PACKAGING_DIR; CPACK_PACKAGE_NAME and friends are set
# by the includer.
set(CPACK_MODULE_PATH ${VEDOVOZI_PACKAGING_DIR})
set(CPACK_PACKAGE_INSTALL_DIRECTORY VedovOZI)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY VedovOZI)
set(CPACK_NSIS_PACKAGE_NAME VedovOZI)
set(CPACK_NSIS_DISPLAY_NAME VedovOZI)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
get_filename_component(CPACK_NSIS_MUI_ICON ${VEDOVOZI_PACKAGING_DIR}/../../app/assets/icon.ico ABSOLUTE)
set(CPACK_NSIS_MUI_UNIICON ${CPACK_NSIS_MUI_ICON})
# Our template's own values: the program the shortcut starts and the value that "start with the
# system" writes under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
set(CPACK_NSIS_VEDOVOZI_PROGRAM revididi_voduzi.exe)
set(CPACK_NSIS_VEDOVOZI_RUN_VALUE VedovOZI)
set(CPACK_PACKAGE_FILE_NAME "VedovOZI-${VEDOVOZI_VERSION}-setup")
