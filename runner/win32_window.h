// The Windows parts of the host window: console, COM, the title bar's theme, the foreground, the
// end of the session and the window messages the host reacts to. They call the Win32 layer
// (app/platform/win32); every function is a no-op on other systems.
#pragma once

#include <cstdint>
#include <string>

namespace vedovozi::host::win32 {

// Attaches to the parent's console; without one and with a debugger, opens a console of its own
// and points the standard streams at it.
void attachConsole();
// A modal error box (Windows); a GUI program's standard error is read by nobody there.
void showStartupError(const std::wstring& text);
// Ctrl+C, Ctrl+Break and a closed console quit the application's event loop (from the console's
// own thread); a close then holds the process until consoleEventHandled().
void watchConsoleEvents();
void consoleEventHandled();
// COM for this thread as a single-threaded apartment, and its end. Uninitialise only when the
// initialisation returned true.
bool initComApartment();
void uninitComApartment();

// Reads HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize "AppsUseLightTheme" and
// sets DWMWA_USE_IMMERSIVE_DARK_MODE (20, or 19 on Windows 10 builds before 18985) to 1 when it is
// 0, else 0. Unchanged when unreadable.
void applyTitleBarTheme(std::uintptr_t window);
// Puts the window in front; works when this process may take the foreground (see allowForeground).
void bringToFront(std::uintptr_t window);
// Called by a second start (which holds the user's foreground right) for the first process before
// asking it to come forward; false when Windows refused or elsewhere.
bool allowForeground(std::int64_t pid);

// While the reason is registered, a log-off shows it and waits for the program.
void blockShutdown(std::uintptr_t window, const std::wstring& reason);
void unblockShutdown(std::uintptr_t window);

enum class WindowMessage {
  other,
  themeChanged,
  fontChanged,
  queryEndSession,
  endSession,
  endSessionCancelled
};
// Classifies a native MSG for the host; `window` receives its window handle.
WindowMessage classify(const void* msg, std::uintptr_t* window);

}  // namespace vedovozi::host::win32
