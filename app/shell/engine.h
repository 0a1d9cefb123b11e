// The library's side of the embedding: the functions behind the exported entry points of
// app/entry.h (app/main.cpp forwards to them; tests call them directly in one process).
#pragma once

#include "app/entry.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace vedovozi::engine {

int appMain(int argc, char** argv);
uintptr_t start(const VedovoziProject* project, int width, int height);
void stop();
void onNextFrame(VedovoziFrameCallback callback, void* context);
void redraw();
void reloadFonts();
bool darkTheme();
void onThemeChanged(VedovoziFrameCallback callback, void* context);
void channelSend(const char* channel, const uint8_t* bytes, size_t length, VedovoziReplyCallback reply,
                 void* context);

// The project the host started the engine with.
QString assetsPath();
QStringList arguments();

// The whole of main: the guarded zone around steps 2 to 12 of the start-up.
QCoro::Task<void> mainSequence();

}  // namespace vedovozi::engine
