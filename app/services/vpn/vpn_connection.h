// One VPN connection, from its connect to its end. It owns its parts: the core (process and
// configuration file), the lease on the system proxy (the user's values as it found them, and
// whether it applied its own), and the usage meter (statistics channel, totals, timers). It knows
// nothing of the service that made it: it is given the shared system proxy, the usage queue and
// its settings, and says what happened through its connect()'s outcome and its signals.
//
// Its life is one phase: connecting, connected, closing (no longer live: a disconnect, a failure,
// its core's exit or a dead core ended it), closed (everything released). close() releases the
// parts in the reverse order of their making (usage, then the proxy, then the core and its file),
// once, whoever calls it first; a later call waits until that release is complete.
//
// Internal to app/services/vpn.
#pragma once

#include "app/errors.h"
#include "app/models.h"
#include "app/services/vpn/core_process.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/usage_meter.h"
#include "app/services/vpn/vpn_service.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>

namespace vedovozi {

// Thrown inside a connect that a disconnect has overtaken: it stops and publishes nothing more.
class ConnectOvertaken : public AppException {
 public:
  ConnectOvertaken() : AppException(QStringLiteral("Connect was cancelled by a disconnect.")) {}
};

enum class ConnectionPhase { connecting, connected, closing, closed };

struct ConnectOutcome {
  enum class Kind {
    connected,  // up; the service publishes it and starts the timers, the self-check and the watch
    failed,     // released already; `error` is the reason the user sees
    cancelled,  // a disconnect (or the service's end) took it over; it publishes nothing
  };
  Kind kind = Kind::failed;
  std::exception_ptr error;
};

class VpnConnection : public QObject, public std::enable_shared_from_this<VpnConnection> {
  Q_OBJECT

 public:
  VpnConnection(VpnNode node, QString account, const VpnServiceOptions& options,
                std::shared_ptr<SystemProxy> proxy, std::shared_ptr<UsageQueue> usage);
  ~VpnConnection() override;

  const VpnNode node;
  const QString account;  // the account its usage belongs to

  ConnectionPhase phase() const { return _phase; }
  bool live() const { return _phase == ConnectionPhase::connecting || _phase == ConnectionPhase::connected; }
  // A disconnect has taken it over: whatever ends it publishes nothing of its own.
  bool cancelled() const { return _cancelled; }
  // It holds something to release (or is releasing it).
  bool holdsAnything() const {
    return _core.configFile() || _core.spawned() || _lease.applied || _releaseStarted;
  }

  Core& core() { return _core; }
  const Core& core() const { return _core; }
  ProxyLease& proxy() { return _lease; }
  const ProxyLease& proxy() const { return _lease; }
  UsageMeter& usage() { return *_usage; }
  const UsageMeter& usage() const { return *_usage; }
  std::chrono::nanoseconds startupWait() const { return _startupWait; }

  // The connect's own steps: the core's configuration and start, the proxy backup during its
  // start-up wait, the proxy, the statistics channel and the device registration. A failure has
  // released everything before it returns.
  QCoro::Task<ConnectOutcome> connect();
  // No longer live (its parts stay until close()).
  void end();
  // A disconnect takes it over: a connect still under way stops at its next step.
  void cancel();
  QCoro::Task<void> close(bool afterFailure = false);
  // At once, without waiting: kills the core and deletes the file (the service is going away).
  void releaseNow();

 Q_SIGNALS:
  void closeFinished();
  // Its core ended by itself; `wasLive`: the connection was live until then.
  void coreStopped(bool wasLive, const QString& error);

 private:
  // Inside a connect after a wait: throws when a disconnect has taken the connection over (or the
  // service went away); checkpoint() also when its core has ended meanwhile.
  void _stillMine() const;
  void _checkpoint() const;
  QCoro::Task<void> _startCore(Json config);
  void _onCoreExited(int exitCode);
  QCoro::Task<void> _releaseAfterExit();

  const VpnServiceOptions _options;
  std::shared_ptr<UsageQueue> _queue;
  Core _core;
  ProxyLease _lease;
  std::shared_ptr<UsageMeter> _usage;
  std::chrono::nanoseconds _startupWait{0};  // how long the core had to come up before the proxy went on

  ConnectionPhase _phase = ConnectionPhase::connecting;
  bool _cancelled = false;
  bool _abandoned = false;       // the service went away (releaseNow)
  bool _releaseStarted = false;  // close() runs once
};

}  // namespace vedovozi
