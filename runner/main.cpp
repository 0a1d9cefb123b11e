// Host program: opens the window, starts the application library from the folder "data" beside
// it and runs the event loop.
#include "runner/host_program.h"

#ifdef _WIN32
#include <windows.h>
#include <cstdlib>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // Qt reads the UTF-16 command line itself; the library gets it as UTF-8 (runner/project.cpp).
  return vedovozi::host::runHost(__argc, __argv);
}
#else
int main(int argc, char** argv) {
  return vedovozi::host::runHost(argc, argv);
}
#endif
