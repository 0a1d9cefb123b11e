// Which scene graph the client draws with. Header-only, so the start-up benchmark's bare reference
// window makes exactly the same choice without linking the client.
#pragma once

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QString>

namespace vedovozi {

// "software" (Qt Quick's own renderer) on Linux when the platform is offscreen or the machine has
// no GPU device; "default" (the platform's hardware API) otherwise. Without a GPU the OpenGL path
// runs Mesa's software rasteriser, which costs about 100 MB more and dozens of threads for a UI
// that Qt Quick's software renderer draws just as well. On Windows the default, Direct3D 11, falls
// back to its own software rasteriser (WARP) by itself. An explicit QT_QUICK_BACKEND or
// QSG_RHI_BACKEND is the user's choice and is left alone.
inline QString chooseSceneGraph(const QString& platform, bool gpuDevicePresent, bool userChose) {
  if (userChose) return QStringLiteral("as set by the environment");
#ifdef _WIN32
  (void)platform;
  (void)gpuDevicePresent;
  return QStringLiteral("default");
#else
  if (platform == QLatin1String("offscreen") || !gpuDevicePresent) return QStringLiteral("software");
  return QStringLiteral("default");
#endif
}

inline bool gpuDevicePresent() {
#ifdef _WIN32
  return true;
#else
  // A DRM render node is what a hardware OpenGL driver opens.
  return !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty();
#endif
}

// Applies the choice before the first Qt Quick window exists; returns it.
inline QString applySceneGraphChoice() {
  const bool userChose = !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
                         !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
  const QString choice =
      chooseSceneGraph(QGuiApplication::platformName(), !userChose && gpuDevicePresent(), userChose);
  if (choice == QLatin1String("software")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return choice;
}

}  // namespace vedovozi
