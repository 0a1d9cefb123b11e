/* Stands in for data/app.so: it imports one DLL from its own folder and one from the program's. */
__declspec(dllimport) int deploy_beside_value(void);
__declspec(dllimport) int deploy_own_value(void);
__declspec(dllexport) int deploy_app_value(void) { return deploy_beside_value() + deploy_own_value(); }
