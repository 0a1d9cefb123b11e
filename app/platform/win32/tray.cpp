#include "app/platform/win32/tray.h"

// windows.h comes first: the other Windows headers depend on its definitions.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <algorithm>

namespace vedovozi::winapi {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kCallback = WM_APP + 1;
const wchar_t kWindowClass[] = L"VedovOZI.NotifyIconWindow";

// Explorer broadcasts this when the taskbar is (re)created: icons must be added again.
UINT taskbarCreatedMessage() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* icon = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (icon && icon->handleMessage(message, wParam, lParam)) return 0;
  return DefWindowProcW(window, message, wParam, lParam);
}

ATOM registerClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = trayWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc);
  }();
  return atom;
}

NOTIFYICONDATAW iconData(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

void copyTip(NOTIFYICONDATAW& data, const std::wstring& tooltip) {
  const std::size_t n = std::min(tooltip.size(), std::size(data.szTip) - 1);
  std::copy_n(tooltip.data(), n, data.szTip);
  data.szTip[n] = L'\0';
}

}  // namespace

NotifyIcon::NotifyIcon(std::function<void(TrayEvent)> onEvent) : _onEvent(std::move(onEvent)) {
  registerClass();
  taskbarCreatedMessage();
  // A hidden top-level window rather than a message-only one: TaskbarCreated is broadcast to
  // top-level windows only, and the menu needs a window that can take the foreground.
  HWND window = CreateWindowExW(0, kWindowClass, L"VedovOZI", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
  _window = reinterpret_cast<std::uintptr_t>(window);
}

NotifyIcon::~NotifyIcon() {
  HWND window = reinterpret_cast<HWND>(_window);
  if (_added) {
    NOTIFYICONDATAW data = iconData(window);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  if (_icon) DestroyIcon(reinterpret_cast<HICON>(_icon));
}

bool NotifyIcon::_add() {
  HWND window = reinterpret_cast<HWND>(_window);
  if (!window) return false;
  NOTIFYICONDATAW data = iconData(window);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kCallback;
  data.hIcon = reinterpret_cast<HICON>(_icon);
  copyTip(data, _tooltip);
  _added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return _added;
}

bool NotifyIcon::show(std::uintptr_t icon, const std::wstring& tooltip) {
  if (_icon && _icon != icon) DestroyIcon(reinterpret_cast<HICON>(_icon));
  _icon = icon;
  _tooltip = tooltip;
  _wanted = true;
  if (_added) {
    setIcon(icon);
    setTooltip(tooltip);
    return true;
  }
  return _add();
}

void NotifyIcon::setTooltip(const std::wstring& tooltip) {
  _tooltip = tooltip;
  if (!_added) return;
  NOTIFYICONDATAW data = iconData(reinterpret_cast<HWND>(_window));
  data.uFlags = NIF_TIP;
  copyTip(data, tooltip);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyIcon::setIcon(std::uintptr_t icon) {
  const std::uintptr_t previous = _icon;
  _icon = icon;
  if (_added) {
    NOTIFYICONDATAW data = iconData(reinterpret_cast<HWND>(_window));
    data.uFlags = NIF_ICON;
    data.hIcon = reinterpret_cast<HICON>(icon);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  if (previous && previous != icon) DestroyIcon(reinterpret_cast<HICON>(previous));
}

unsigned NotifyIcon::popUpMenu(const std::vector<TrayMenuEntry>& entries) {
  HWND window = reinterpret_cast<HWND>(_window);
  HMENU menu = reinterpret_cast<HMENU>(buildTrayMenu(entries));
  if (!menu || !window) return 0;
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close on a click elsewhere; the WM_NULL after it
  // lets the next right-click open it again (the documented pair for notification-area menus).
  SetForegroundWindow(window);
  const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  const BOOL chosen = TrackPopupMenuEx(menu, flags, at.x, at.y, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  return chosen > 0 ? static_cast<unsigned>(chosen) : 0;
}

unsigned NotifyIcon::callbackMessage() {
  return kCallback;
}

bool NotifyIcon::handleMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (message == taskbarCreatedMessage() && message != 0) {
    // A new taskbar has no icons; one that only says so again still has ours, which an add would
    // not replace.
    if (_added) {
      NOTIFYICONDATAW data = iconData(reinterpret_cast<HWND>(_window));
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    _added = false;
    if (_wanted) _add();
    return true;
  }
  if (message != kCallback || wParam != kIconId) return false;
  // The icon's mouse events come as the mouse message in lParam (no NOTIFYICON_VERSION_4).
  switch (static_cast<UINT>(lParam)) {
    case WM_LBUTTONUP:
      if (_onEvent) _onEvent(TrayEvent::leftClick);
      break;
    case WM_LBUTTONDBLCLK:
      if (_onEvent) _onEvent(TrayEvent::doubleClick);
      break;
    case WM_RBUTTONUP:
      if (_onEvent) _onEvent(TrayEvent::rightClick);
      break;
    case WM_MBUTTONUP:
      if (_onEvent) _onEvent(TrayEvent::middleClick);
      break;
    default:
      break;
  }
  return true;
}

std::uintptr_t buildTrayMenu(const std::vector<TrayMenuEntry>& entries) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return 0;
  for (const TrayMenuEntry& entry : entries) {
    if (entry.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    // An "&" in a label (a node's name) would otherwise underline the next letter.
    std::wstring label;
    for (const wchar_t c : entry.label) {
      if (c == L'&') label += L'&';
      label += c;
    }
    AppendMenuW(menu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), entry.id, label.c_str());
  }
  return reinterpret_cast<std::uintptr_t>(menu);
}

bool notificationAreaAvailable() {
  return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
}

int smallIconSize() {
  const int size = GetSystemMetrics(SM_CXSMICON);
  return size > 0 ? size : 16;
}

}  // namespace vedovozi::winapi
