// The look the client's views are built with in window tests: Material, dense controls, and on the
// offscreen platform (no GPU context) Qt Quick's software renderer; on a display (Xvfb included)
// the usual renderer runs. Call before the first view is created.
#pragma once

#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace vedovozi::test {

inline void useClientLook() {
  qputenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
  QQuickStyle::setStyle(QStringLiteral("Material"));
  if (QGuiApplication::platformName() == QLatin1String("offscreen"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace vedovozi::test
