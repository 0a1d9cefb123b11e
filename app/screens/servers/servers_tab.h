// The home screen's Servers tab: the servers of the account, a live status bar that mirrors the VPN
// engine, the node picker of a subscription server and the WireGuard configuration sheet of any
// other server. A new instance is made on every visit of the tab.
#pragma once

#include "app/models.h"
#include "app/screens/common/screen_context.h"
#include "app/services/clipboard.h"
#include "app/services/vpn/vpn_status.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vedovozi {

class ApiService;
class Preferences;
class ServerPreferenceStore;
class SystemTrayService;
class VpnService;

class ServersTab : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(ServersTabModel)
  // The home screen's model: its collaborators, when it was given some, serve the tab too.
  Q_PROPERTY(QObject* home READ home WRITE setHome NOTIFY homeChanged)

  // The list.
  Q_PROPERTY(QVariantList servers READ servers NOTIFY serversChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY serversChanged)
  Q_PROPERTY(QString loadError READ loadError NOTIFY serversChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool developmentMode READ developmentMode NOTIFY serversChanged)

  // The status bar (see StatusBar below for the members).
  Q_PROPERTY(QVariantMap statusBar READ statusBarMap NOTIFY statusChanged)

  // The node picker.
  Q_PROPERTY(bool pickerOpen READ pickerOpen NOTIFY pickerChanged)
  Q_PROPERTY(QString pickerFlag READ pickerFlag NOTIFY pickerChanged)
  Q_PROPERTY(QString pickerTitle READ pickerTitle NOTIFY pickerChanged)
  Q_PROPERTY(QString pickerCount READ pickerCount NOTIFY pickerChanged)
  Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterChanged)
  Q_PROPERTY(QVariantList pickerNodes READ pickerNodes NOTIFY filterChanged)

  // The WireGuard configuration sheet.
  Q_PROPERTY(bool configOpen READ configOpen NOTIFY configChanged)
  Q_PROPERTY(QString configFlag READ configFlag NOTIFY configChanged)
  Q_PROPERTY(QString configTitle READ configTitle NOTIFY configChanged)
  Q_PROPERTY(QString configSpeed READ configSpeed NOTIFY configChanged)
  Q_PROPERTY(QString configText READ configText NOTIFY configChanged)
  Q_PROPERTY(QStringList configHelp READ configHelp CONSTANT)
  // "Save .conf file" found a file of that name: the question asked before replacing it.
  Q_PROPERTY(bool replaceDialogOpen READ replaceDialogOpen NOTIFY replaceChanged)
  Q_PROPERTY(QString replaceText READ replaceText NOTIFY replaceChanged)

 public:
  // Toast colours (the theme's success, warning and error) and their time on screen.
  static inline const QString kSuccessColor = QStringLiteral("#15803D");
  static inline const QString kWarningColor = QStringLiteral("#C2410C");
  static inline const QString kErrorColor = QStringLiteral("#B3261E");
  static constexpr int kToastMs = 6000;
  static constexpr int kCopiedMs = 2000;
  static constexpr int kSheetNoticeMs = 4000;

  explicit ServersTab(QObject* parent = nullptr);
  ~ServersTab() override;

  // The context (its own, else its home screen's) and these hooks are set before start().
  void setDocumentsDir(const QString& dir) { _documentsDir = dir; }
  void setClipboard(Clipboard::Writer writer) { _clipboard = std::move(writer); }
  void setClock(std::function<qint64()> epochMicros) { _clock = std::move(epochMicros); }
  void setTrayMenu(std::function<QCoro::Task<void>()> popUp) { _trayMenu = std::move(popUp); }
  QObject* home() const { return _home; }
  void setHome(QObject* home);

  // ---- Derived values, as plain functions of their inputs. ----

  // The host of the production API base URL.
  static QString productionHost();
  // The servers shown: all of them in development mode, else without the production host's
  // servers on port 8899 (the development backend's own port). Order kept.
  static QList<ServerModel> filterServers(const QList<ServerModel>& servers, bool developmentMode,
                                          const QString& prodHost = productionHost());
  // "Germany · in-app VPN · nodes auto-updated" or "Germany · 1.2.3.4:51820".
  static QString subtitle(const ServerModel& server);
  // Indexes of the nodes the filter text lets through (the name or the raw protocol contains it,
  // ignoring case); every node for an empty text.
  static QList<int> filterNodes(const QList<VpnNode>& nodes, const QString& text);

  struct StatusBar {
    bool visible = false;
    QString title;
    QString tone;  // "success", "warning" or "error"
    bool connected = false;
    bool inProgress = false;
    QString speedLine;   // connected only
    QString totalsLine;  // connected only
    QString exitLine;    // connected with exit information only
    bool showDisconnect = false;
    bool showDiagnosticsRow = false;
    bool showErrorSection = false;
    std::optional<QString> errorText;  // trimmed, "Exception:" prefix removed
    // A lost connection (or its automatic reconnection): the reason and what the client does
    // (the title says "Connection lost").
    bool lost = false;
    QString lossLine;
    bool showCancel = false;  // an automatic reconnection can be stopped
  };
  static StatusBar statusBarFor(const VpnStatus& status);
  // The error as the bar shows it, absent for no error or one of only blanks.
  static std::optional<QString> shownError(const std::optional<QString>& error);

  // Where "Save .conf file" writes: the documents folder and the last path element of the name the
  // backend sent, with the platform's separators. `error` is set for a name that cannot be a file
  // of its own there (empty, ".", "..", or a name Windows reserves for a device) and for one that
  // does not end in ".conf".
  struct SaveTarget {
    QString path;
    QString error;
  };
  static SaveTarget saveTarget(const QString& documentsDir, const QString& fileName);

  // The five lifecycle names of an application state: resumed, inactive, hidden, paused (and
  // detached, which is the application quitting, not a state).
  static QString lifecycleName(Qt::ApplicationState state);

  // ---- View state. ----
  QVariantList servers() const;
  bool loaded() const { return _servers.has_value(); }
  QString loadError() const { return _loadError.value_or(QString()); }
  bool busy() const { return _busy; }
  bool developmentMode() const;
  const VpnStatus& status() const { return _status; }
  StatusBar statusBar() const { return statusBarFor(_status); }
  QVariantMap statusBarMap() const;
  QList<ServerModel> shownServers() const;

  bool pickerOpen() const { return _picker.has_value(); }
  QString pickerFlag() const;
  QString pickerTitle() const;
  QString pickerCount() const;
  QString filterText() const { return _filterText; }
  void setFilterText(const QString& text);
  QVariantList pickerNodes() const;
  QList<VpnNode> shownNodes() const;

  bool configOpen() const { return _config.has_value(); }
  QString configFlag() const;
  QString configTitle() const;
  QString configSpeed() const;
  QString configText() const;
  static QStringList configHelp();
  bool replaceDialogOpen() const { return _replacing.has_value(); }
  QString replaceText() const;

  // ---- Actions. ----
  // Start: lifecycle notifications, the status listener, the preference store, the first load.
  Q_INVOKABLE void start();
  // "Retry" and pull-to-refresh.
  Q_INVOKABLE void reload();
  // A row's "Connect" or "Config" (index into `servers`).
  Q_INVOKABLE void connectServer(int row);
  Q_INVOKABLE void disconnect();
  Q_INVOKABLE void cancelReconnect();
  Q_INVOKABLE void copyDiagnostics();
  Q_INVOKABLE void copyError();
  Q_INVOKABLE void testTrayMenu();
  // A picker row (index into `pickerNodes`): closes the picker, then connects.
  Q_INVOKABLE void pickNode(int row);
  Q_INVOKABLE void closePicker();
  Q_INVOKABLE void copyConfig();
  Q_INVOKABLE void saveConfig();
  // The answer to "already exists. Replace it?" ("Cancel", Escape and a click outside are no).
  Q_INVOKABLE void answerReplace(bool yes);
  Q_INVOKABLE void closeConfig();

  QCoro::Task<void> _load();
  QCoro::Task<void> _connect(ServerModel server);
  QCoro::Task<void> _connectSubscription(ServerModel server);
  QCoro::Task<void> _connectWireguard(ServerModel server);
  QCoro::Task<void> _startNode(VpnNode node);
  void _showNodePicker(const ServerModel& server, const QList<VpnNode>& nodes);
  void _showWireguardConfig(const ConfigResult& result);
  QCoro::Task<void> _copyToClipboard(QString label, QString text);
  QCoro::Task<void> _copyDiagnostics();
  QCoro::Task<void> _copyConfig();
  // Writes the configuration; the path written, or nothing after a failure (with its notice) or
  // when an existing file makes it ask first (`replace` is the user's yes to that).
  QCoro::Task<std::optional<QString>> _saveConfig(bool replace = false);
  void _onLifecycle(const QString& name);
  void _toast(const QString& message, const QString& color);

 Q_SIGNALS:
  void homeChanged();
  void serversChanged();
  void busyChanged();
  void statusChanged();
  void pickerChanged();
  void filterChanged();
  void configChanged();
  void replaceChanged();

 private:
  ApiService& _apiService() const;
  VpnService& _vpnService() const;
  Notices* _noticeArea() const;
  QString _documents() const;
  void _setBusy(bool busy);
  ScreenContext* inherited() const override;

  QString _documentsDir;
  Clipboard::Writer _clipboard;
  std::function<qint64()> _clock;
  std::function<QCoro::Task<void>()> _trayMenu;
  QPointer<QObject> _home;

  bool _started = false;
  std::shared_ptr<ServerPreferenceStore> _serverPreference;
  std::optional<QList<ServerModel>> _servers;
  std::optional<QString> _loadError;
  bool _busy = false;
  VpnStatus _status;

  struct Picker {
    ServerModel server;
    QList<VpnNode> nodes;
  };
  std::optional<Picker> _picker;
  QString _filterText;
  std::optional<ConfigResult> _config;
  std::optional<QString> _replacing;  // the existing file's path while the question is open
};

}  // namespace vedovozi
