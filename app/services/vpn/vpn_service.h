// The process-wide controller of the VPN connection: phases, status stream, connect and disconnect.
// Everything one connection sets up (core, configuration file, statistics channel, timers, proxy
// backup, self-check) belongs to its own VpnConnection; the service keeps the phases, the status
// and the current connection. The steps live in one module per concern (xray_config,
// core_launcher, system_proxy, self_check, usage_stats).
#pragma once

#include "app/models.h"
#include "app/services/vpn/vpn_status.h"

#include <vedovozi_build_config.h>

#include <QObject>
#include <QPointer>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QProcess;
class QTimer;

namespace vedovozi {

class ApiService;
class Preferences;
class ProcessRunner;
class StatsChannel;
class AsyncLock;
struct GsettingsBackup;
struct ProcessIdentity;
class VpnConnection;

// The two backend calls the engine makes. The default implementation calls ApiService::instance().
class VpnBackend {
 public:
  virtual ~VpnBackend() = default;
  virtual QCoro::Task<void> registerDevice() = 0;
  virtual QCoro::Task<void> reportUsage(qint64 up, qint64 down) = 0;
  // The signed-in account that reports go to (backend address and e-mail); empty when signed out
  // or unknown. Usage counted under one account is only ever reported while that account is signed in.
  virtual QString account() const { return QString(); }

  static std::shared_ptr<VpnBackend> api();
  // The account of an API client's session, in the form account() gives.
  static QString accountOf(const ApiService& api);
};

// How the per-user system proxy is reached.
enum class SystemProxyKind {
  automatic,  // reg + WinINet on Windows, gsettings on Linux when it exists
  reg,        // the reg console program found on PATH (Windows; tests use a fake reg)
  gsettings,  // GNOME org.gnome.system.proxy through the gsettings program
  none,       // no system proxy control: a log line, and applications use 127.0.0.1:10809 themselves
};

// What the user chose for a connection that is lost (read at the moment of the loss).
struct LossPolicy {
  bool reconnect = false;
  bool block = false;  // keep the system proxy on the local ports meanwhile; only with reconnect
};

class ConnectionWatch;

// Collaborators and timings; every default is the production value.
struct VpnServiceOptions {
  std::shared_ptr<Preferences> preferences;      // null: Preferences::user()
  std::shared_ptr<ProcessRunner> processRunner;  // null: ProcessRunner::system()
  std::shared_ptr<VpnBackend> backend;           // null: VpnBackend::api()
  QString programDir;                            // empty: the running program's folder
  QString corePath;                              // non-empty: this core instead of the search
  QString tempDir;                               // empty: the user's temporary folder
  QString geoHost = QString::fromUtf8(build::kGeoHost);
  QString connectivityHost = QString::fromUtf8(build::kConnectivityHost);
  SystemProxyKind systemProxy = SystemProxyKind::automatic;

  std::chrono::milliseconds startupWait{900};
  std::chrono::milliseconds probeWait{1200};
  std::chrono::milliseconds portTimeout{2000};
  std::chrono::milliseconds tunnelTimeout{8000};
  std::chrono::milliseconds directTimeout{6000};
  std::chrono::milliseconds stderrTimeout{500};
  std::chrono::milliseconds usageInterval{60000};
  std::chrono::milliseconds liveInterval{1000};
  std::function<qint64()> clockMs;  // null: milliseconds since 1970 (QDateTime)

  // The watch of a connection that is up (connection_watch.h): a check every watchInterval, a
  // second one watchConfirmDelay after a failure; reconnection waits 1, 2, 4 ... 60 reconnectUnits.
  std::chrono::milliseconds watchInterval{20000};
  std::chrono::milliseconds watchConfirmDelay{3000};
  std::chrono::milliseconds reconnectUnit{1000};
  std::function<LossPolicy()> lossPolicy;  // null: the user's settings in `preferences`
};

class VpnConnection;

// What tests and diagnostics may look at; the service alone changes it.
struct VpnInspection {
  // The current connection (the one the status is about; none after a completed disconnect).
  qint64 corePid = 0;  // 0: no core process held
  qint64 discardedCoreOutput = 0;
  std::optional<QString> configFile;
  bool statsChannel = false;
  bool usageTimer = false;
  bool liveTimer = false;
  qint64 connUp = 0;
  qint64 connDown = 0;
  bool proxyBackupTaken = false;
  bool savedProxyEnabled = false;
  std::optional<QString> savedProxyServer;
  bool proxyApplied = false;
  std::chrono::nanoseconds startupWait{0};  // the core's start-up wait as it really lasted
  // Usage not yet reported for the current connection's account (for the signed-in account when
  // there is no connection).
  qint64 pendingUp = 0;
  qint64 pendingDown = 0;
  // Every connection that holds something and has not finished closing, and the cores they hold.
  int openConnections = 0;
  QList<qint64> heldCorePids;
};

class VpnService : public QObject {
  Q_OBJECT

 public:
  static VpnService& instance();

  explicit VpnService(VpnServiceOptions options = {}, QObject* parent = nullptr);
  ~VpnService() override;

  const VpnStatus& status() const;
  bool isConnected() const;

  QCoro::Task<void> connect(VpnNode node);
  QCoro::Task<void> disconnect();
  // Called when the application returns to the foreground; completes at once and changes nothing.
  QCoro::Task<void> verifyAlive();
  // Start-up step: puts back a system proxy that a process which died while connected had left
  // applied, and deletes stale "vedovozi_xray_" files in the temporary folder.
  QCoro::Task<void> recoverFromCrash();

  const VpnServiceOptions& options() const { return _options; }
  // The watch of the connection that is up (tests).
  ConnectionWatch& watch();
  // "Cancel" of an automatic reconnection: no further attempt; the status stays lost until the
  // user disconnects.
  void cancelReconnect();
  VpnInspection inspect() const;

  // ---- The steps, one module per concern. Each acts on the current connection (a fresh one that
  // ---- is not connected when there is none); public so that tests can drive them one by one.

  // Phases and status (vpn_service.cpp).
  VpnStatus _statusFrom(std::optional<qint64> upTotal = std::nullopt,
                        std::optional<qint64> downTotal = std::nullopt,
                        std::optional<QString> error = std::nullopt,
                        std::optional<QString> exitInfo = std::nullopt) const;
  void _update(VpnStatus status);
  QCoro::Task<void> _cleanup(bool afterFailure = false);

  // Core configuration (xray_config.cpp).
  static QString _nodeTarget(const VpnNode& node);

  // Core process (core_launcher.cpp).
  QCoro::Task<void> _connectWindows(Json config);
  QCoro::Task<QString> _findXrayExe();
  static QString _lastLines(const QString& text);

  // System proxy (system_proxy.cpp).
  static QStringList _regPath();
  QCoro::Task<void> _backupSystemProxy();
  QCoro::Task<void> _applySystemProxy();
  QCoro::Task<void> _restoreSystemProxy();
  void _refreshWininet();
  SystemProxyKind _proxyKind() const;

  // Self-check (self_check.cpp).
  QCoro::Task<void> _selfCheck();
  QCoro::Task<bool> _hasDirectInternet();

  // Statistics and usage (usage_stats.cpp).
  QCoro::Task<std::pair<qint64, qint64>> _queryStats();
  QCoro::Task<void> _flushUsage();
  QCoro::Task<void> _doReport();

 Q_SIGNALS:
  // The status stream: every status passed to _update, in order, delivered from the event loop.
  void statusChanged(const vedovozi::VpnStatus& status);

 private:
  using Connection = std::shared_ptr<VpnConnection>;
  struct Private;
  friend struct Private;
  friend class VpnConnection;
  friend class ConnectionWatch;

  qint64 _now() const;
  QString _tempDir() const;
  // The current connection, or a fresh idle one for a step called on its own.
  Connection _connection();
  // True while `c` is the connection the status is about and it has not ended.
  bool _isLive(const Connection& c) const;
  void _forget(VpnConnection* c);

  // The steps for one connection.
  QCoro::Task<void> _connectWindows(Connection c, Json config);
  void _watchExit(const Connection& c, const std::shared_ptr<QProcess>& process);
  void _onCoreExited(const Connection& c, const std::shared_ptr<QProcess>& process, int exitCode);
  QCoro::Task<void> _releaseAfterExit(Connection c);
  QCoro::Task<void> _backupSystemProxy(Connection c);
  QCoro::Task<void> _applySystemProxy(Connection c);
  QCoro::Task<void> _restoreSystemProxy(Connection c);
  void _writeProxyRecord(const VpnConnection& c);
  void _dropProxyRecord();
  QCoro::Task<bool> _restoreProxyValues(SystemProxyKind kind, bool enabled, std::optional<QString> server,
                                        GsettingsBackup gsettings);
  void _endLeftOverCores(const std::optional<ProcessIdentity>& recorded);
  void _removeStaleConfigFiles();
  QCoro::Task<void> _selfCheck(Connection c);
  static std::shared_ptr<StatsChannel> _createStatsChannel();
  QCoro::Task<std::pair<qint64, qint64>> _callQueryStats(Connection c, bool reset);
  QCoro::Task<std::pair<qint64, qint64>> _queryStats(Connection c);
  QCoro::Task<void> _flushUsage(Connection c);
  QCoro::Task<void> _doReport(QString account);
  void _startUsageTimer(const Connection& c);
  void _startLiveTicker(const Connection& c);
  QCoro::Task<void> _liveTick(Connection c);

  VpnServiceOptions _options;
  VpnStatus _status = VpnStatus::initial();
  std::unique_ptr<Private> _d;
};

}  // namespace vedovozi
