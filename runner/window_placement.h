// The window's place between runs: where it was and how big, on which screen, maximised or not,
// kept in the user's preference store. The next start opens it there, moved and shrunk into what
// that screen shows now; when nothing was kept or that screen is gone, at the first-start place.
#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace vedovozi::host {

struct WindowPlacement {
  QString screen;  // QScreen::name()
  QRect frame;     // the whole window, frame included, in logical pixels
  bool maximized = false;

  bool operator==(const WindowPlacement&) const = default;
};

struct ScreenArea {
  QString name;
  QRect available;  // QScreen::availableGeometry(): without task bars and docks
};

// The smallest window a restore gives (smaller kept values are grown to it).
inline constexpr int kMinimumWidth = 360;
inline constexpr int kMinimumHeight = 400;

// Where the window opens (the whole window, logical pixels).
QRect placedFrame(const std::optional<WindowPlacement>& saved, const QList<ScreenArea>& screens,
                  const QRect& firstStart);

std::optional<WindowPlacement> loadWindowPlacement();
void saveWindowPlacement(const WindowPlacement& placement);
QList<ScreenArea> currentScreens();

}  // namespace vedovozi::host
