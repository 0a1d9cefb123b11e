// The exported entry points of data/app.so (see app/entry.h).
#include "app/entry.h"

#include "app/shell/engine.h"

int vedovozi_app_main(int argc, char** argv) {
  return vedovozi::engine::appMain(argc, argv);
}

uintptr_t vedovozi_engine_start(const VedovoziProject* project, int width, int height) {
  return vedovozi::engine::start(project, width, height);
}

void vedovozi_engine_stop(void) {
  vedovozi::engine::stop();
}

void vedovozi_view_on_next_frame(VedovoziFrameCallback callback, void* context) {
  vedovozi::engine::onNextFrame(callback, context);
}

void vedovozi_view_redraw(void) {
  vedovozi::engine::redraw();
}

void vedovozi_view_reload_fonts(void) {
  vedovozi::engine::reloadFonts();
}

int vedovozi_view_dark_theme(void) {
  return vedovozi::engine::darkTheme() ? 1 : 0;
}

void vedovozi_view_on_theme_changed(VedovoziFrameCallback callback, void* context) {
  vedovozi::engine::onThemeChanged(callback, context);
}

void vedovozi_channel_send(const char* channel, const uint8_t* bytes, size_t length,
                           VedovoziReplyCallback reply, void* context) {
  vedovozi::engine::channelSend(channel, bytes, length, reply, context);
}
