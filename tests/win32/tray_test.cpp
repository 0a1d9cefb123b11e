// The notification-area icon's layer against the real shell calls (under Wine in CI): the menu as
// the system holds it, the icon's mouse events as the shell reports them, and the popup menu's
// choice and dismissal.
#include "app/platform/win32/tray.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vedovozi::winapi {
namespace {

std::vector<TrayMenuEntry> sampleMenu() {
  return {
      {false, L"Connected: R&D Frankfurt", false, 1},
      {true, L"", false, 2},
      {false, L"Disconnect", true, 3},
      {true, L"", false, 4},
      {false, L"Show VedovOZI", true, 5},
  };
}

TEST(TrayMenu, TheSystemMenuHoldsEachLineAsGiven) {
  HMENU menu = reinterpret_cast<HMENU>(buildTrayMenu(sampleMenu()));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 5);
  const struct {
    bool separator;
    const wchar_t* text;  // as stored: an "&" of the label doubled so that it shows as itself
    bool grayed;
    UINT id;
  } expected[] = {
      {false, L"Connected: R&&D Frankfurt", true, 1},
      {true, L"", false, 0},
      {false, L"Disconnect", false, 3},
      {true, L"", false, 0},
      {false, L"Show VedovOZI", false, 5},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    wchar_t text[128] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 127;
    ASSERT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info));
    EXPECT_EQ((info.fType & MFT_SEPARATOR) != 0, expected[i].separator);
    if (expected[i].separator) continue;
    EXPECT_EQ(std::wstring(text), std::wstring(expected[i].text));
    EXPECT_EQ((info.fState & MFS_GRAYED) != 0, expected[i].grayed);
    EXPECT_EQ(info.wID, expected[i].id);
  }
  DestroyMenu(menu);
}

TEST(NotifyIcon, TheShellsMouseMessagesBecomeTheIconsEvents) {
  std::vector<TrayEvent> seen;
  NotifyIcon icon([&](TrayEvent e) { seen.push_back(e); });
  HWND window = reinterpret_cast<HWND>(icon.window());
  ASSERT_NE(window, nullptr);
  const struct {
    WPARAM iconId;
    LPARAM mouse;
  } messages[] = {
      {1, WM_LBUTTONUP}, {1, WM_LBUTTONDBLCLK}, {1, WM_RBUTTONUP}, {1, WM_MBUTTONUP},
      {1, WM_MOUSEMOVE},   // hovering is no event
      {2, WM_LBUTTONUP},   // another icon's
  };
  for (const auto& m : messages) SendMessageW(window, NotifyIcon::callbackMessage(), m.iconId, m.mouse);
  EXPECT_EQ(seen, (std::vector<TrayEvent>{TrayEvent::leftClick, TrayEvent::doubleClick, TrayEvent::rightClick,
                                          TrayEvent::middleClick}));
}

// While the menu's own loop runs, a timer on this thread plays the user: keys, or a dismissal.
std::vector<UINT> pendingKeys;
void CALLBACK playUser(HWND window, UINT, UINT_PTR timer, DWORD) {
  KillTimer(window, timer);
  if (pendingKeys.empty()) {
    EndMenu();
    return;
  }
  // The menu's own window takes the keys.
  HWND menu = FindWindowW(L"#32768", nullptr);
  for (const UINT key : pendingKeys) {
    PostMessageW(menu ? menu : window, WM_KEYDOWN, key, 0);
    PostMessageW(menu ? menu : window, WM_KEYUP, key, 0xC0000000);
  }
}

TEST(NotifyIcon, ThePopupMenuReturnsTheChoiceOrNothing) {
  if (!std::getenv("VEDOVOZI_WINDOW_TESTS")) GTEST_SKIP() << "needs a display (scripts/windows-wine-tests.sh)";
  NotifyIcon icon([](TrayEvent) {});
  HWND window = reinterpret_cast<HWND>(icon.window());
  const struct {
    const char* what;
    std::vector<UINT> keys;
    unsigned chosen;
  } cases[] = {
      {"dismissed", {}, 0},
      // Down, down: past the grayed status line (separators are skipped), onto Disconnect.
      {"Disconnect by the keyboard", {VK_DOWN, VK_DOWN, VK_RETURN}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pendingKeys = c.keys;
    SetTimer(window, 1, 300, playUser);
    EXPECT_EQ(icon.popUpMenu(sampleMenu()), c.chosen);
  }
}

TEST(NotifyIcon, AddedToTheNotificationAreaAndAgainAfterTheTaskbarComesBack) {
  if (!notificationAreaAvailable()) GTEST_SKIP() << "no notification area (Shell_TrayWnd) here";
  NotifyIcon icon([](TrayEvent) {});
  HICON handle = CopyIcon(LoadIconW(nullptr, IDI_APPLICATION));
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(icon.show(reinterpret_cast<std::uintptr_t>(handle), L"VedovOZI - Disconnected"));
  EXPECT_TRUE(icon.added());
  icon.setTooltip(std::wstring(300, L'x'));  // longer than the shell keeps: cut, not refused
  // Explorer restarted: the icon goes back in.
  SendMessageW(reinterpret_cast<HWND>(icon.window()), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(icon.added());
  EXPECT_GE(smallIconSize(), 16);
}

}  // namespace
}  // namespace vedovozi::winapi
