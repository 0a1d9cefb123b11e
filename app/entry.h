// The application library's entry point, exported from data/app.so and called by the host program.
#pragma once

#ifdef _WIN32
#define VEDOVOZI_EXPORT extern "C" __declspec(dllexport)
#else
#define VEDOVOZI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// argc/argv: the host's command-line arguments, unchanged, as UTF-8.
// Returns the exit code of the application.
VEDOVOZI_EXPORT int vedovozi_app_main(int argc, char** argv);
