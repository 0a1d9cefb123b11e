// The program: console and COM (Windows), the project, one instance per user, the window with
// the library, the event loop; and the end of the user's session.
#pragma once

#include "runner/engine_api.h"

#include <optional>

namespace vedovozi::host {

// `linked`: the library's entry points when it is linked into this program (tests); otherwise
// the library is loaded from the project. Returns the exit code: 0 after a normal end, 1 when
// the window or the library cannot be created.
int runHost(int argc, char** argv, std::optional<EngineApi> linked = std::nullopt);

// Diagnostics of the host itself on standard error, when VEDOVOZI_HOST_TRACE is set.
void trace(const char* text);

}  // namespace vedovozi::host
