// Host program: opens the window, starts the application library from the folder "data" beside
// it and runs the event loop. On Windows Qt's entry point calls main from WinMain; the library's
// arguments are taken from the UTF-16 command line there (runner/project.cpp).
#include "runner/host_program.h"

int main(int argc, char** argv) {
  return vedovozi::host::runHost(argc, argv);
}
