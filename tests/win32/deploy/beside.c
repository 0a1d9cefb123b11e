/* A DLL the deployment puts beside the program (as windeployqt does with Qt's). */
__declspec(dllexport) int deploy_beside_value(void) { return 40; }
