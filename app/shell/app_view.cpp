#include "app/shell/app_view.h"

#include "app/services/vpn_log.h"
#include "app/shell/qml_module.h"
#include "app/shell/scene_graph.h"
#include "app/shell/shell.h"
#include "app/shell/vedovozi_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>

#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vedovozi {

namespace {

// glibc keeps the memory freed while a screen is built (QML compilation, the first frame's
// scratch) for reuse; most of it is never needed again. Handing the free pages back costs well
// under a millisecond, once the screen has been drawn (after the first frame, and once a new
// screen's transition is over).
void releaseFreeHeapSoon(std::chrono::milliseconds after) {
#if defined(__GLIBC__)
  static QTimer* timer = [] {
    auto* t = new QTimer(QCoreApplication::instance());
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, [] { malloc_trim(0); });
    return t;
  }();
  timer->start(after);
#else
  (void)after;
#endif
}

void applySceneGraphOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  VpnLog::log(QStringLiteral("ui: scene graph ") + applySceneGraphChoice());
}

}  // namespace

AppView& AppView::instance() {
  static AppView view;
  return view;
}

QQuickView* AppView::create(int width, int height) {
  if (_view) return _view;
  // The look: Material, light, compact controls. Must be set before the first control loads.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_MATERIAL_VARIANT"))
    qputenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
  QQuickStyle::setStyle(QStringLiteral("Material"));
  applySceneGraphOnce();
  _view = new QQuickView();
  _view->setObjectName(QStringLiteral("vedovozi.view"));
  _view->setResizeMode(QQuickView::SizeRootObjectToView);
  _view->setColor(Qt::white);
  _view->resize(width, height);
  registerQmlModule(_view->engine());
  _view->create();
  if (!_view->handle()) {
    delete _view;
    return nullptr;
  }
  // frameSwapped comes from the render thread; the callbacks run on the GUI thread.
  connect(
      _view, &QQuickWindow::frameSwapped, this,
      [this] {
        if (!_rootReady) return;
        if (!_rootFrameSeen) {
          _rootFrameSeen = true;
          Q_EMIT rootFrameDrawn();
          releaseFreeHeapSoon(std::chrono::milliseconds(250));
        }
        _flushFrameCallbacks();
      },
      Qt::QueuedConnection);
  return _view;
}

void AppView::destroy() {
  delete _view;
  _rootReady = false;
  _rootFrameSeen = false;
  _frameCallbacks.clear();
}

QQmlEngine* AppView::engine() const {
  return _view ? _view->engine() : nullptr;
}

void AppView::_build(const QUrl& url, const QVariantMap& properties) {
  if (!_view) create(1280, 720);
  _view->setInitialProperties(properties);
  _view->setSource(url);
  _rootReady = true;
  if (_willDraw()) {
    _view->update();
  } else if (!_frameCallbacks.empty()) {
    QTimer::singleShot(0, this, [this] { _flushFrameCallbacks(); });
  }
}

bool AppView::_willDraw() const {
  // Frames are drawn only once the window the view belongs to is on screen.
  const QWindow* top = _view;
  while (top && top->parent()) top = top->parent();
  return top && top->isVisible();
}

void AppView::setRoot(VedovOziApp* app) {
  Shell::instance().setApp(app);
  static const QMetaObject::Connection trimAfterScreens =
      connect(Shell::instance().navigator(), &Navigator::navigated, this,
              [] { releaseFreeHeapSoon(std::chrono::seconds(1)); });
  _build(QUrl(QStringLiteral("qrc:/VedovOZI/Main.qml")), {});
}

void AppView::showStartupFailure(const QString& error) {
  _build(QUrl(QStringLiteral("qrc:/VedovOZI/StartupFailed.qml")), {{QStringLiteral("errorText"), error}});
}

void AppView::onNextFrame(std::function<void()> callback) {
  _frameCallbacks.push_back(std::move(callback));
  if (!_rootReady || !_view) return;
  if (_willDraw()) {
    _view->update();
  } else {
    QTimer::singleShot(0, this, [this] { _flushFrameCallbacks(); });
  }
}

void AppView::_flushFrameCallbacks() {
  auto callbacks = std::move(_frameCallbacks);
  _frameCallbacks.clear();
  for (auto& callback : callbacks) callback();
}

void AppView::redraw() {
  if (_view) _view->update();
}

void AppView::reloadFonts() {
  if (!_view) return;
  QEvent event(QEvent::ApplicationFontChange);
  QCoreApplication::sendEvent(_view, &event);
  _view->update();
}

void AppView::bringToFront() {
  if (!_view) return;
  QWindow* top = _view;
  while (top->parent()) top = top->parent();
  if (top->windowStates() & Qt::WindowMinimized)
    top->showNormal();
  else
    top->show();
  top->raise();
  top->requestActivate();
}

}  // namespace vedovozi
