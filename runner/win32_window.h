// The Windows parts of the host window: console, COM, the title bar's theme and the window
// messages the host reacts to. Win32 and the standard library only; every function is a no-op on
// other systems.
#pragma once

#include <cstdint>

namespace vedovozi::host::win32 {

// Attaches to the parent's console; without one and with a debugger, opens a console of its own
// and points the standard streams at it.
void attachConsole();
// COM for this thread as a single-threaded apartment, and its end.
void initComApartment();
void uninitComApartment();

// Reads HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize "AppsUseLightTheme" and
// sets DWMWA_USE_IMMERSIVE_DARK_MODE (20) to 1 when it is 0, else 0. Unchanged when unreadable.
void applyTitleBarTheme(std::uintptr_t window);
// Puts the window in front even when another program has the focus.
void bringToFront(std::uintptr_t window);

enum class WindowMessage { other, themeChanged, fontChanged, queryEndSession, endSession };
// Classifies a native MSG for the host; `window` receives its window handle.
WindowMessage classify(const void* msg, std::uintptr_t* window);

}  // namespace vedovozi::host::win32
