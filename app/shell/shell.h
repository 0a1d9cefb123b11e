// The process-wide shell objects every screen reaches: the navigator, the notices, the root object
// and the few start-up inputs that only the first screen receives. In QML the singleton `Shell`.
#pragma once

#include "app/shell/navigator.h"
#include "app/shell/vedovozi_app.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariant>

class QQmlEngine;
class QJSEngine;

namespace vedovozi {

class Shell : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(vedovozi::Navigator* navigator READ navigator CONSTANT)
  Q_PROPERTY(vedovozi::Notices* notices READ notices CONSTANT)
  Q_PROPERTY(vedovozi::VedovOziApp* app READ app NOTIFY appChanged)
  Q_PROPERTY(QVariant mandatoryUpdate READ mandatoryUpdate NOTIFY appChanged)
  // The update the update screen shows: the mandatory one, or the one the optional dialog accepted.
  Q_PROPERTY(QVariant updateScreenUpdate READ updateScreenUpdate NOTIFY updateScreenUpdateChanged)

 public:
  static Shell& instance();
  // The QML engine's singleton factory: the process-wide instance, owned by C++.
  static Shell* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

  Navigator* navigator() { return &_navigator; }
  Notices* notices() { return &_notices; }
  VedovOziApp* app() const { return _app; }
  QVariant mandatoryUpdate() const;

  // Installs the root object and puts its first screen on the stack.
  void setApp(VedovOziApp* app);

  // The optional update found at start, handed out once (to the first home screen), else null.
  Q_INVOKABLE QVariant takeOptionalUpdate();

  QVariant updateScreenUpdate() const { return _updateScreenUpdate; }
  // The update screen for `update` as a new page on top of the stack (the optional dialog's "Update").
  Q_INVOKABLE void openUpdateScreen(const QVariant& update);

  // The tray's "show the window" with goToServers: back to the home screen when it is on the
  // stack, then ask it for its Servers tab.
  void requestServersTab();

  // Tests: an empty stack, no notices, no root object.
  void resetForTests();

 Q_SIGNALS:
  void appChanged();
  void homeTabRequested(const QString& tab);
  void updateScreenUpdateChanged();

 private:
  Shell() = default;

  Navigator _navigator;
  Notices _notices;
  QPointer<VedovOziApp> _app;
  std::optional<UpdateInfo> _pendingOptionalUpdate;
  QVariant _updateScreenUpdate;
};

}  // namespace vedovozi
