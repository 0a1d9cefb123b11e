// "/settings": the user's choices, grouped, each with one line saying what it does. A change is
// kept in the preference store and takes effect at once (AppSettings announces it).
#pragma once

#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class ApiService;
class AppSettings;

class SettingsScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(SettingsScreenModel)
  Q_PROPERTY(bool startWithSystem READ startWithSystem NOTIFY changed)
  // A change of the system's start entry is being written.
  Q_PROPERTY(bool startWithSystemBusy READ startWithSystemBusy NOTIFY changed)
  Q_PROPERTY(bool connectAtStart READ connectAtStart NOTIFY changed)
  // Connecting at start belongs to the signed-in account: offered only while one is.
  Q_PROPERTY(bool connectAtStartAvailable READ connectAtStartAvailable NOTIFY changed)
  Q_PROPERTY(bool autoReconnect READ autoReconnect NOTIFY changed)
  Q_PROPERTY(bool blockWhileReconnecting READ blockWhileReconnecting NOTIFY changed)
  // "system", "light" or "dark".
  Q_PROPERTY(QString theme READ theme NOTIFY changed)

 public:
  explicit SettingsScreen(QObject* parent = nullptr);

  bool startWithSystem() const;
  bool startWithSystemBusy() const { return _startBusy; }
  bool connectAtStart() const;
  bool connectAtStartAvailable() const { return !_account().isEmpty(); }
  bool autoReconnect() const;
  bool blockWhileReconnecting() const;
  QString theme() const;

  Q_INVOKABLE void setStartWithSystem(bool on);
  Q_INVOKABLE void setConnectAtStart(bool on);
  Q_INVOKABLE void setAutoReconnect(bool on);
  Q_INVOKABLE void setBlockWhileReconnecting(bool on);
  Q_INVOKABLE void setTheme(const QString& choice);

  QCoro::Task<void> setStartWithSystemAsync(bool on);

 Q_SIGNALS:
  void changed();

 private:
  AppSettings& _appSettings() const;
  QString _account() const;
  Notices* _noticesOrShell() const;
  void _failed(const QString& what, const std::exception& e);
  // Follows the changes of the context's settings (again when the context changes).
  void _followSettings();

  QPointer<AppSettings> _settings;  // the settings followed
  bool _startBusy = false;
};

}  // namespace vedovozi
