#include "runner/win32_window.h"

#ifdef _WIN32
#include <windows.h>

#include "app/platform/win32/winapi.h"

#include <QCoreApplication>
#include <QMetaObject>
#endif

namespace vedovozi::host::win32 {

#ifdef _WIN32

void attachConsole() {
  winapi::attachConsole();
}

void showStartupError(const std::wstring& text) {
  winapi::showErrorBox(L"VedovOZI", text);
}

void watchConsoleEvents() {
  // The system gives a closing console about 5 s before it ends the process anyway.
  winapi::handleConsoleEvents(
      [](winapi::ConsoleEvent) {
        if (QCoreApplication* app = QCoreApplication::instance())
          QMetaObject::invokeMethod(
              app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      },
      5000);
}

void consoleEventHandled() {
  winapi::consoleEventHandled();
}

bool initComApartment() {
  return winapi::initComApartment();
}

void uninitComApartment() {
  winapi::uninitComApartment();
}

void applyTitleBarTheme(std::uintptr_t window) {
  const winapi::AppTheme theme = winapi::appTheme();
  if (theme == winapi::AppTheme::unknown) return;  // older Windows: the system default stays
  winapi::setDarkTitleBar(window, theme == winapi::AppTheme::dark);
}

void bringToFront(std::uintptr_t window) {
  winapi::bringToFront(window);
}

bool allowForeground(std::int64_t pid) {
  return winapi::allowForeground(pid);
}

void blockShutdown(std::uintptr_t window, const std::wstring& reason) {
  winapi::blockShutdown(window, reason);
}

void unblockShutdown(std::uintptr_t window) {
  winapi::unblockShutdown(window);
}

WindowMessage classify(const void* native, std::uintptr_t* window) {
  const MSG* msg = static_cast<const MSG*>(native);
  if (window) *window = reinterpret_cast<std::uintptr_t>(msg->hwnd);
  switch (winapi::classify(msg->message, msg->wParam, msg->lParam)) {
    case winapi::WindowMessage::themeChanged:
      return WindowMessage::themeChanged;
    case winapi::WindowMessage::fontChanged:
      return WindowMessage::fontChanged;
    case winapi::WindowMessage::queryEndSession:
      return WindowMessage::queryEndSession;
    case winapi::WindowMessage::endSession:
      return WindowMessage::endSession;
    case winapi::WindowMessage::endSessionCancelled:
      return WindowMessage::endSessionCancelled;
    case winapi::WindowMessage::other:
      break;
  }
  return WindowMessage::other;
}

#else

void attachConsole() {}
void showStartupError(const std::wstring&) {}
void watchConsoleEvents() {}
void consoleEventHandled() {}
bool initComApartment() {
  return false;
}
void uninitComApartment() {}
void applyTitleBarTheme(std::uintptr_t) {}
void bringToFront(std::uintptr_t) {}
bool allowForeground(std::int64_t) {
  return false;
}
void blockShutdown(std::uintptr_t, const std::wstring&) {}
void unblockShutdown(std::uintptr_t) {}
WindowMessage classify(const void*, std::uintptr_t* window) {
  if (window) *window = 0;
  return WindowMessage::other;
}

#endif

}  // namespace vedovozi::host::win32
