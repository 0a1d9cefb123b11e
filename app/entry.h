// The application library's entry points, exported from data/app.so and called by the host
// program, all on the thread of the host's event loop after its QApplication exists.
// Only plain data crosses: UTF-8 texts and bytes are copied by the side that receives them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define VEDOVOZI_EXPORT extern "C" __declspec(dllexport)
#else
#define VEDOVOZI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// What the host hands the library at start.
typedef struct VedovoziProject {
  const char* assets_path;    // UTF-8, the folder of the assets ("data/lumen_assets")
  const char* icu_data_path;  // UTF-8; unused (Qt brings its own)
  const char* library_path;   // UTF-8, this library's file ("data/app.so")
  int argc;                   // the program's arguments after the program name,
  char** argv;                //   unchanged, as UTF-8
} VedovoziProject;

typedef void (*VedovoziFrameCallback)(void* context);
// `bytes` is NULL when there is no answer payload at all; valid only during the call.
typedef void (*VedovoziReplyCallback)(void* context, const uint8_t* bytes, size_t length);

// The library's main: the start-up sequence, on the host's event loop. Returns 0 when it started.
// argc/argv: the host's command-line arguments after the program name, unchanged, as UTF-8.
VEDOVOZI_EXPORT int vedovozi_app_main(int argc, char** argv);

// Starts the engine for the project: creates its view, hidden, `width` x `height` logical pixels,
// and runs vedovozi_app_main with the project's arguments. Returns the view's native window id,
// or 0 when no view can be made.
VEDOVOZI_EXPORT uintptr_t vedovozi_engine_start(const VedovoziProject* project, int width, int height);
// Stops the engine: the view goes.
VEDOVOZI_EXPORT void vedovozi_engine_stop(void);

// Calls `callback` once after the next frame is ready (see app/shell/app_view.h).
VEDOVOZI_EXPORT void vedovozi_view_on_next_frame(VedovoziFrameCallback callback, void* context);
VEDOVOZI_EXPORT void vedovozi_view_redraw(void);
VEDOVOZI_EXPORT void vedovozi_view_reload_fonts(void);
// 1 while the client draws its dark palette, 0 the light one (the user's theme choice, or the
// system's when following it; the system's is read again on each call).
VEDOVOZI_EXPORT int vedovozi_view_dark_theme(void);
// Calls `callback` each time the client changes between its light and dark palette, for as long
// as the engine runs (the host colours its title bar to match).
VEDOVOZI_EXPORT void vedovozi_view_on_theme_changed(VedovoziFrameCallback callback, void* context);

// Sends `length` bytes on the named text channel (UTF-8 name). The answer arrives later, on the
// same thread, through `reply`, which is always called exactly once.
VEDOVOZI_EXPORT void vedovozi_channel_send(const char* channel, const uint8_t* bytes, size_t length,
                                           VedovoziReplyCallback reply, void* context);
