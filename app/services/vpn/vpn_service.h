// The VPN engine's public face: connect, disconnect, the status and its stream, and crash
// recovery at start. It keeps the phases and the current connection; everything a connection sets
// up belongs to that VpnConnection and its parts (vpn_connection.h): the core (core_process.h), the
// lease on the system proxy (system_proxy.h), the usage meter (usage_meter.h); the self-check
// (self_check.h) returns a verdict that the service publishes.
#pragma once

#include "app/models.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_backend.h"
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

namespace vedovozi {

class Preferences;
class ProcessRunner;
class SystemProxy;
class UsageQueue;
class VpnConnection;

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

  // Counts the current connection's usage and reports it at once, as the usage timer does (the
  // signed-in account's pending usage when there is no connection).
  QCoro::Task<void> reportUsageNow();

  const VpnServiceOptions& options() const { return _options; }
  // The one system proxy of this engine: every connection's lease backs up, applies and restores
  // through it, under its lock.
  std::shared_ptr<SystemProxy> systemProxy() const;
  // The watch of the connection that is up (tests).
  ConnectionWatch& watch();
  // "Cancel" of an automatic reconnection: no further attempt; the status stays lost until the
  // user disconnects.
  void cancelReconnect();
  VpnInspection inspect() const;

  // The status stream's one entry (the engine's steps, and tests that drive the screens): every
  // status goes through the connection watch and out on statusChanged.
  void _update(VpnStatus status);
  // The current status with these fields replaced; the live clock and speeds carry over.
  VpnStatus _statusFrom(std::optional<qint64> upTotal = std::nullopt,
                        std::optional<qint64> downTotal = std::nullopt,
                        std::optional<QString> error = std::nullopt,
                        std::optional<QString> exitInfo = std::nullopt) const;

 Q_SIGNALS:
  // The status stream: every status passed to _update, in order, delivered from the event loop.
  void statusChanged(const vedovozi::VpnStatus& status);

 private:
  using Connection = std::shared_ptr<VpnConnection>;
  struct Private;
  friend class ConnectionWatch;

  qint64 _now() const;
  QString _tempDir() const;
  // The current connection, or a fresh idle one (a disconnect with none, say).
  Connection _connection();
  Connection _newConnection(VpnNode node);
  // True while `c` is the connection the status is about and it has not ended.
  bool _isLive(const Connection& c) const;
  const Connection& _current() const;

  void _onCoreStopped(const Connection& c, bool wasLive, const QString& error);
  QCoro::Task<void> _flushUsage(Connection c);
  QCoro::Task<void> _selfCheck(Connection c);
  void _onLiveRead(const Connection& c, const std::optional<std::pair<qint64, qint64>>& counted);
  void _endLeftOverCores(const std::optional<ProcessIdentity>& recorded);
  void _removeStaleConfigFiles();

  VpnServiceOptions _options;
  VpnStatus _status = VpnStatus::initial();
  std::unique_ptr<Private> _d;
};

}  // namespace vedovozi
