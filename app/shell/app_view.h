// The library's view: the Qt Quick window that shows the root QML, embedded by the host program
// as the only child of its top-level window. The host knows it only by its native window id.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QString>
#include <QWindow>

#include <functional>
#include <memory>

class QQmlEngine;

namespace vedovozi {

class VedovOziApp;

class AppView : public QObject {
  Q_OBJECT

 public:
  static AppView& instance();

  // Creates the view, hidden, with the given size; returns it (nullptr when Qt Quick cannot).
  QQuickView* create(int width, int height);
  void destroy();
  QQuickView* view() const { return _view; }
  QQmlEngine* engine() const;

  // Builds the root QML for the root object. Afterwards every frame callback registered before
  // runs once the first frame is ready.
  void setRoot(VedovOziApp* app);
  // The start-up sequence stopped before the root object existed: a plain page says so.
  void showStartupFailure(const QString& error);
  bool hasRoot() const { return _rootReady; }

  // Calls `callback` once the next frame is ready: drawn when the view is on screen; while the
  // host keeps its window hidden (nothing is drawn then), as soon as the root content is built.
  void onNextFrame(std::function<void()> callback);
  void redraw();
  void reloadFonts();

  // The window the view is part of: restored, raised and focused.
  void bringToFront();

 Q_SIGNALS:
  // The first frame after setRoot was drawn on screen.
  void rootFrameDrawn();

 private:
  void _build(const QUrl& url, const QVariantMap& properties);
  void _flushFrameCallbacks();
  bool _willDraw() const;

  QPointer<QQuickView> _view;
  bool _rootReady = false;
  bool _rootFrameSeen = false;
  std::vector<std::function<void()>> _frameCallbacks;
};

}  // namespace vedovozi
