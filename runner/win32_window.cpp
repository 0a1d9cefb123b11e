#include "runner/win32_window.h"

#ifdef _WIN32
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>

#include <io.h>

#include <cstdio>
#include <cwchar>
#include <iostream>
#endif

namespace vedovozi::host::win32 {

#ifdef _WIN32

namespace {
constexpr DWORD kImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
const wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const wchar_t kLightThemeValue[] = L"AppsUseLightTheme";
}  // namespace

void attachConsole() {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    FILE* unused = nullptr;
    if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0)
      freopen_s(&unused, "CONOUT$", "w", stdout);
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) < 0)
      freopen_s(&unused, "CONOUT$", "w", stderr);
    std::ios::sync_with_stdio();
    return;
  }
  if (IsDebuggerPresent() && AllocConsole()) {
    FILE* unused = nullptr;
    freopen_s(&unused, "CONOUT$", "w", stdout);
    freopen_s(&unused, "CONOUT$", "w", stderr);
    std::ios::sync_with_stdio();
  }
}

void initComApartment() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void uninitComApartment() {
  CoUninitialize();
}

void applyTitleBarTheme(std::uintptr_t window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue, RRF_RT_REG_DWORD,
                                      nullptr, &light, &size);
  if (status != ERROR_SUCCESS) return;
  const BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(reinterpret_cast<HWND>(window), kImmersiveDarkMode, &dark, sizeof(dark));
}

void bringToFront(std::uintptr_t window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  SetForegroundWindow(hwnd);
}

WindowMessage classify(const void* native, std::uintptr_t* window) {
  const MSG* msg = static_cast<const MSG*>(native);
  if (window) *window = reinterpret_cast<std::uintptr_t>(msg->hwnd);
  switch (msg->message) {
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      return WindowMessage::themeChanged;
    case WM_SETTINGCHANGE:
      if (msg->lParam &&
          std::wcscmp(reinterpret_cast<const wchar_t*>(msg->lParam), L"ImmersiveColorSet") == 0)
        return WindowMessage::themeChanged;
      return WindowMessage::other;
    case WM_FONTCHANGE:
      return WindowMessage::fontChanged;
    case WM_QUERYENDSESSION:
      return WindowMessage::queryEndSession;
    case WM_ENDSESSION:
      return msg->wParam ? WindowMessage::endSession : WindowMessage::other;
    default:
      return WindowMessage::other;
  }
}

#else

void attachConsole() {}
void initComApartment() {}
void uninitComApartment() {}
void applyTitleBarTheme(std::uintptr_t) {}
void bringToFront(std::uintptr_t) {}
WindowMessage classify(const void*, std::uintptr_t* window) {
  if (window) *window = 0;
  return WindowMessage::other;
}

#endif

}  // namespace vedovozi::host::win32
