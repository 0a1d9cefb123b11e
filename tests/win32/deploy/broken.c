/* A library whose import is on none of the loader's search paths (elsewhere/). */
__declspec(dllimport) int deploy_elsewhere_value(void);
__declspec(dllexport) int deploy_broken_value(void) { return deploy_elsewhere_value(); }
