// "/home": the signed-in window. Loads the account overview the tabs read, keeps the selected tab,
// sends the user back to "/login" when the backend no longer accepts the session, and forwards
// every connection status to the tray for as long as it exists.
#pragma once

#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class ApiService;
class Preferences;
class SystemTrayService;
class VpnService;
class VpnState;

class HomeScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(HomeScreenModel)

  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  // The last refresh's failure text; `failed` tells an empty text from none.
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY errorChanged)
  Q_PROPERTY(int devicesUsed READ devicesUsed NOTIFY devicesChanged)
  Q_PROPERTY(int deviceLimit READ deviceLimit NOTIFY devicesChanged)
  Q_PROPERTY(bool badgeVisible READ badgeVisible NOTIFY devicesChanged)
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY devicesChanged)
  // Bumped each time a refresh ends: the shown tab is created anew.
  Q_PROPERTY(int generation READ generation NOTIFY loadingChanged)
  // The optional update offered once after the first frame (a map as Shell.takeOptionalUpdate()
  // gives it), or null.
  Q_PROPERTY(QVariant optionalUpdate READ optionalUpdate WRITE setOptionalUpdate NOTIFY optionalUpdateChanged)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  explicit HomeScreen(QObject* parent = nullptr);
  ~HomeScreen() override;

  // Its context is the one its tabs use unless given their own (tests hand it to the home screen).

  int tab() const { return _tab; }
  void setTab(int tab) { _onNav(tab); }
  bool loading() const { return _loading; }
  QString error() const { return _error.value_or(QString()); }
  bool failed() const { return _error.has_value(); }
  // From the account cache as it is now: the badge follows every reload of it (a connect, which
  // registers this device; a purchase; the Devices tab's own loads), not only this screen's refresh.
  int devicesUsed() const;
  int deviceLimit() const;
  bool badgeVisible() const { return deviceLimit() > 0; }
  QString badgeText() const;
  int generation() const { return _generation; }
  QVariant optionalUpdate() const { return _optionalUpdate; }
  void setOptionalUpdate(const QVariant& update);
  QString title() const { return QStringLiteral("VedovOZI"); }

  // The file each tab loads ("DashboardTab", "ServersTab", "DevicesTab", "AccountTab"), "" for
  // any other index.
  Q_INVOKABLE static QString tabComponent(int index);
  Q_INVOKABLE static QString tabLabel(int index);
  // qrc:/VedovOZI/<name>.qml, and whether the module has that file.
  Q_INVOKABLE static QUrl componentUrl(const QString& name);
  Q_INVOKABLE static bool componentExists(const QString& name);

  // Once, when the screen is shown: the first refresh, the status forwarding to the tray and the
  // current status forwarded once.
  Q_INVOKABLE void start();
  // "Retry" and pull-to-refresh.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void _onNav(int index);
  // The optional update's map once, then null: the dialog opens only for the first call.
  Q_INVOKABLE QVariant takeOptionalUpdate();

  QCoro::Task<void> refreshAsync();

 Q_SIGNALS:
  void tabChanged();
  void loadingChanged();
  void errorChanged();
  void devicesChanged();
  void optionalUpdateChanged();

 private:
  Navigator* _nav() const;
  ApiService& _apiService() const;
  VpnService& _vpnService() const;
  SystemTrayService& _trayService() const;
  void _setLoading(bool loading);
  void _setError(std::optional<QString> error);
  void _onVpnState(const VpnState& state);
  QCoro::Task<void> _reloadAccount();

  int _tab = 0;
  bool _loading = true;
  std::optional<QString> _error;
  int _generation = 0;
  QVariant _optionalUpdate;
  bool _started = false;
  bool _updateOffered = false;
  quint64 _refreshes = 0;
};

}  // namespace vedovozi
