#include "runner/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include <algorithm>
#include <memory>

namespace vedovozi::host {

namespace {

// The store the library's preferences use too (registry on Windows, an INI file elsewhere).
std::unique_ptr<QSettings> store() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     QStringLiteral("VedovOZI"), QStringLiteral("VedovOZI"));
}

}  // namespace

QRect placedFrame(const std::optional<WindowPlacement>& saved, const QList<ScreenArea>& screens,
                  const QRect& firstStart) {
  if (!saved || !saved->frame.isValid()) return firstStart;
  const auto screen = std::find_if(screens.begin(), screens.end(),
                                   [&](const ScreenArea& s) { return s.name == saved->screen; });
  if (screen == screens.end() || !screen->available.isValid()) return firstStart;
  const QRect area = screen->available;
  const int width = std::min(std::max(saved->frame.width(), kMinimumWidth), area.width());
  const int height = std::min(std::max(saved->frame.height(), kMinimumHeight), area.height());
  const int x = std::clamp(saved->frame.x(), area.left(), area.left() + area.width() - width);
  const int y = std::clamp(saved->frame.y(), area.top(), area.top() + area.height() - height);
  return QRect(x, y, width, height);
}

std::optional<WindowPlacement> loadWindowPlacement() {
  const auto settings = store();
  settings->beginGroup(QStringLiteral("window"));
  const QRect frame = settings->value(QStringLiteral("frame")).toRect();
  const QString screen = settings->value(QStringLiteral("screen")).toString();
  if (!frame.isValid()) return std::nullopt;
  return WindowPlacement{screen, frame, settings->value(QStringLiteral("maximized")).toBool()};
}

void saveWindowPlacement(const WindowPlacement& placement) {
  const auto settings = store();
  settings->beginGroup(QStringLiteral("window"));
  settings->setValue(QStringLiteral("screen"), placement.screen);
  settings->setValue(QStringLiteral("frame"), placement.frame);
  settings->setValue(QStringLiteral("maximized"), placement.maximized);
  settings->endGroup();
  settings->sync();
}

QList<ScreenArea> currentScreens() {
  QList<ScreenArea> out;
  for (QScreen* screen : QGuiApplication::screens())
    out.push_back({screen->name(), screen->availableGeometry()});
  return out;
}

}  // namespace vedovozi::host
