#include "app/shell/shell.h"

#include <QJSEngine>

namespace vedovozi {

Shell& Shell::instance() {
  static Shell shell;
  return shell;
}

Shell* Shell::create(QQmlEngine*, QJSEngine*) {
  Shell* shell = &instance();
  QJSEngine::setObjectOwnership(shell, QJSEngine::CppOwnership);
  return shell;
}

QVariant Shell::mandatoryUpdate() const {
  return _app ? _app->mandatoryUpdateVariant() : QVariant::fromValue(nullptr);
}

void Shell::setApp(VedovOziApp* app) {
  _app = app;
  _pendingOptionalUpdate = app && !app->mandatoryUpdate() ? app->firstScreenUpdate() : std::nullopt;
  _updateScreenUpdate = mandatoryUpdate();
  if (app) _navigator.start(app->firstScreen());
  Q_EMIT appChanged();
  Q_EMIT updateScreenUpdateChanged();
}

QVariant Shell::takeOptionalUpdate() {
  const QVariant update = updateToVariant(_pendingOptionalUpdate);
  _pendingOptionalUpdate.reset();
  return update;
}

void Shell::openUpdateScreen(const QVariant& update) {
  _updateScreenUpdate = update;
  Q_EMIT updateScreenUpdateChanged();
  _navigator.pushScreen(VedovOziApp::kUpdateScreen);
}

void Shell::requestServersTab() {
  const QString home = QStringLiteral("/home");
  const QStringList stack = _navigator.stack();
  if (!stack.contains(home)) return;
  while (_navigator.current() != home && _navigator.pop()) {
  }
  Q_EMIT homeTabRequested(QStringLiteral("servers"));
}

void Shell::resetForTests() {
  _navigator.start(QString());
  _notices.clearForTests();
  _app = nullptr;
  _pendingOptionalUpdate.reset();
  _updateScreenUpdate = QVariant();
}

}  // namespace vedovozi
