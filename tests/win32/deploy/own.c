/* A DLL the build puts beside the library in data/ (as vcpkg does with a library's imports). */
__declspec(dllexport) int deploy_own_value(void) { return 2; }
