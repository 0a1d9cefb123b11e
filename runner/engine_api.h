// The host's handle on the application library: the entry points of app/entry.h, resolved from
// data/app.so, or given directly when the library is linked into the same program (tests).
#pragma once

#include "app/entry.h"

#include <QString>

#include <memory>
#include <optional>

namespace vedovozi::host {

struct EngineApi {
  int (*appMain)(int, char**) = nullptr;
  uintptr_t (*start)(const VedovoziProject*, int, int) = nullptr;
  void (*stop)() = nullptr;
  void (*onNextFrame)(VedovoziFrameCallback, void*) = nullptr;
  void (*redraw)() = nullptr;
  void (*reloadFonts)() = nullptr;
  void (*channelSend)(const char*, const uint8_t*, size_t, VedovoziReplyCallback, void*) = nullptr;

  // Loads the library and resolves every entry point; nothing (and `error` set) when it cannot be
  // loaded or one is missing. On Windows the library's own folder is searched for its imports.
  static std::optional<EngineApi> load(const QString& libraryPath, QString* error);

 private:
  std::shared_ptr<void> _library;  // keeps the library loaded for as long as the API is used
};

}  // namespace vedovozi::host
