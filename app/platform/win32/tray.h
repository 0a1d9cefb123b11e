// The notification-area icon and its context menu with the shell's own calls (Shell_NotifyIconW,
// a popup menu from TrackPopupMenuEx), so that the Windows program needs no Qt Widgets. Plain C++
// like the rest of this layer: window and icon handles as integers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vedovozi::winapi {

// One line of the menu: a separator, or a label with its command id (1 and up) and whether it can
// be chosen.
struct TrayMenuEntry {
  bool separator = false;
  std::wstring label;
  bool enabled = false;
  unsigned id = 0;
};

enum class TrayEvent { leftClick, doubleClick, rightClick, middleClick };

class NotifyIcon {
 public:
  explicit NotifyIcon(std::function<void(TrayEvent)> onEvent);
  ~NotifyIcon();
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // Adds the icon with its tooltip (at most 127 characters are shown); `icon` is an HICON that this
  // object owns from now on. False when the shell refuses (no notification area yet: the icon is
  // added again when the taskbar is created).
  bool show(std::uintptr_t icon, const std::wstring& tooltip);
  void setTooltip(const std::wstring& tooltip);
  // Replaces the icon; the new HICON is owned, the previous one destroyed.
  void setIcon(std::uintptr_t icon);
  // Shows the menu at the mouse pointer and waits for the choice: the chosen id, 0 when the menu
  // was dismissed.
  unsigned popUpMenu(const std::vector<TrayMenuEntry>& entries);

  // The hidden window the shell reports the icon's mouse events to (tests send them there).
  std::uintptr_t window() const { return _window; }
  // The message the shell sends to window() for the icon's events.
  static unsigned callbackMessage();
  bool added() const { return _added; }

  // The hidden window's messages (its window procedure calls this); true when handled.
  bool handleMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

 private:
  bool _add();

  std::function<void(TrayEvent)> _onEvent;
  std::uintptr_t _window = 0;
  std::uintptr_t _icon = 0;
  std::wstring _tooltip;
  bool _added = false;
  bool _wanted = false;  // show() was called: the icon comes back after an Explorer restart
};

// A popup menu built from the entries (an HMENU; the caller destroys it with DestroyMenu).
std::uintptr_t buildTrayMenu(const std::vector<TrayMenuEntry>& entries);
// Whether the taskbar's notification area is there (Explorer's Shell_TrayWnd).
bool notificationAreaAvailable();
// The size of a small icon in pixels, for the icon's image.
int smallIconSize();

}  // namespace vedovozi::winapi
