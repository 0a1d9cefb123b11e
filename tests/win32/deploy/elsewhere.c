__declspec(dllexport) int deploy_elsewhere_value(void) { return 1; }
