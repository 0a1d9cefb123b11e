// The Home tab: greeting, subscription state, the current connection with Connect and Disconnect,
// and the month's data usage. The connection list is every node of every subscription server plus
// one WireGuard entry per other server; the chosen connection's id is kept in the preferences.
#pragma once

#include "app/screens/common/screen_context.h"
#include "app/screens/home/connection_model.h"
#include "app/screens/home/home_screen.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vedovozi {

class ApiService;
class AppSettings;
class HomeScreen;
class Preferences;
class VpnService;

// The texts both usage cards show, computed from the account summary's data-usage object.
struct UsageTexts {
  bool shown = false;           // used_bytes > 0 or limit_gb > 0
  bool hasLimit = false;        // limit_gb > 0
  bool overLimit = false;
  double progress = 0;          // 0..1, only meaningful with a limit
  QString header;               // "12.35 / 50 GB" (data-usage card), "" without a limit
  QString percentLine;          // "24.7% used" or "Monthly limit reached"
  QString subscriptionLine;     // "12.35 GB of 50 GB used", "... used — limit reached"
  QString resetLine;            // "Resets 5 Mar 2025", "" without resets_at
  double subscriptionProgress = 0;

  static UsageTexts from(const Json& dataUsage);
};

class DashboardTab : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(DashboardTabModel)
  // The home screen it is shown in; its context serves when none was given here.
  Q_PROPERTY(vedovozi::HomeScreen* home READ home WRITE setHome NOTIFY homeChanged)

  // From the account cache.
  Q_PROPERTY(QString greeting READ greeting NOTIFY accountChanged)
  // "active", "pending" or "none".
  Q_PROPERTY(QString subscriptionState READ subscriptionState NOTIFY accountChanged)
  Q_PROPERTY(QString pendingText READ pendingText NOTIFY accountChanged)
  Q_PROPERTY(QVariantMap subscription READ subscription NOTIFY accountChanged)
  Q_PROPERTY(QVariantMap usage READ usage NOTIFY accountChanged)

  // The connections.
  Q_PROPERTY(QVariantList connections READ connectionsVariant NOTIFY connectionsChanged)
  Q_PROPERTY(QVariant current READ currentVariant NOTIFY currentChanged)
  Q_PROPERTY(QString currentId READ currentId NOTIFY currentChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY connectionsChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)

 public:
  static inline const QString kSelectedKey = QStringLiteral("selected_connection_id");

  explicit DashboardTab(QObject* parent = nullptr);
  ~DashboardTab() override;

  HomeScreen* home() const { return _home; }
  void setHome(HomeScreen* home);
  VpnService& vpnService() const { return _vpnService(); }

  QString greeting() const;
  QString subscriptionState() const;
  QString pendingText() const;
  QVariantMap subscription() const;
  QVariantMap usage() const;

  const QList<ConnectionModel>& connections() const { return _connections; }
  const std::optional<ConnectionModel>& current() const { return _current; }
  QVariantList connectionsVariant() const;
  QVariant currentVariant() const;
  QString currentId() const { return _current ? _current->id : QString(); }
  bool loading() const { return _loading; }
  // Connecting, connected and disconnecting all count: the card then offers Disconnect. Read from
  // the service's VpnState, never kept here.
  bool connected() const;

  // Formatting rules shared by both usage cards.
  static QString _fmtReset(const QString& text);
  // A JSON number as received: an integer without a decimal point, a fraction in its shortest form.
  static QString numberText(const Json& value);

  // Once, when the tab is created: the saved id, then the connection list.
  Q_INVOKABLE void start();
  // The card's and the picker's select action, by id; `latency` (when not empty) goes with it.
  Q_INVOKABLE void select(const QString& id, const QString& latency = QString());
  Q_INVOKABLE void connectCurrent();
  Q_INVOKABLE void disconnectVpn();
  Q_INVOKABLE void openPlans();

  void selectConnection(const ConnectionModel& connection);
  // A latency measured in the picker: kept on that connection (and on the card when it is the
  // current one). It never changes which connection is current: only the user's choice does.
  void recordLatency(const QString& id, const QString& latency);
  // The signed-in account the choice is remembered for ("" when signed out).
  QString account() const;
  void _loadSavedConnection();
  QCoro::Task<void> _loadAllConnections();
  QCoro::Task<void> _connectToConnection(ConnectionModel connection);
  QCoro::Task<void> _disconnectVpn();
  // The last started load, connect or disconnect; tests await them.
  QCoro::Task<void>& loadTask() { return _loadTask; }
  QCoro::Task<void>& actionTask() { return _actionTask; }

 Q_SIGNALS:
  void homeChanged();
  void accountChanged();
  void connectionsChanged();
  void currentChanged();
  void connectedChanged();

 private:
  void _connectAtStart(bool savedFound);
  Navigator* _nav() const;
  Notices* _noticeArea() const;
  ApiService& _apiService() const;
  VpnService& _vpnService() const;
  void _notice(const QString& text);
  void _followVpn();
  ScreenContext* inherited() const override;

  QPointer<HomeScreen> _home;

  QList<ConnectionModel> _connections;
  std::optional<ConnectionModel> _current;
  bool _loading = false;
  std::optional<QString> _savedId;
  bool _started = false;
  QMetaObject::Connection _vpnFollow;
  VpnService* _followed = nullptr;
  QCoro::Task<void> _loadTask;
  QCoro::Task<void> _actionTask;
};

}  // namespace vedovozi
