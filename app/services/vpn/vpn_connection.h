// One VPN connection, from its connect to its end. It owns everything the connection sets up: the
// core process, the configuration file, the statistics channel, the usage and live timers, the
// backup of the user's proxy values and whether this connection applied its own. Every step of a
// connect, a disconnect, the core's exit watcher, the timers and the self-check holds the
// connection it was started for, so a late step can only ever touch its own connection.
//
// It ends once: close() releases exactly what it holds, whoever calls it first; a later call waits
// until that release is complete. Internal to app/services/vpn.
#pragma once

#include "app/models.h"
#include "app/services/vpn/async_lock.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QTimer;

namespace vedovozi {

class CoreProcess;
class StatsChannel;
class VpnService;

class VpnConnection : public QObject, public std::enable_shared_from_this<VpnConnection> {
  Q_OBJECT

 public:
  VpnConnection(VpnService& service, VpnNode node, QString account);
  ~VpnConnection() override;

  const VpnNode node;
  const QString account;  // the account its usage belongs to

  // ---- What it holds. ----
  std::shared_ptr<CoreProcess> process;  // cleared when the core ended by itself or at close
  bool spawned = false;                  // a core was started (so a missing process means it ended)
  int exitCode = 0;                      // of a core that ended by itself
  std::optional<QString> configFile;
  std::shared_ptr<StatsChannel> statsChannel;
  QTimer* usageTimer = nullptr;
  QTimer* liveTimer = nullptr;
  AsyncLock statsLock;  // one statistics call at a time, so resetting and live reads stay consistent
  std::chrono::nanoseconds startupWait{0};  // how long the core had to come up before the proxy went on

  // The user's proxy values as this connection found them, and whether it changed them.
  struct Proxy {
    bool taken = false;
    SystemProxyKind kind = SystemProxyKind::none;
    bool enabled = false;
    std::optional<QString> server;
    GsettingsBackup gsettings;
    bool applied = false;
  } proxy;

  // Bytes of this connection (shown as its totals) and the live samples.
  qint64 connUp = 0;
  qint64 connDown = 0;
  qint64 connectedAtMs = 0;
  qint64 liveAtMs = 0;
  qint64 liveUp = 0;
  qint64 liveDown = 0;
  bool liveBusy = false;

  // ---- How it ends. ----
  bool disconnectRequested = false;  // a disconnect has taken it over
  bool ended = false;                // no longer live: disconnect, failure, core exit or a dead core
  bool finalPublished = false;       // a disconnect has published the initial status for it

  bool closeStarted() const { return _state != State::open; }
  bool closed() const { return _state == State::closed; }
  // Releases everything: timers, the statistics channel (after a final read and report unless
  // afterFailure), the user's proxy values (only if this connection applied its own, and before the
  // core stops), the core process and the configuration file. Never fails.
  QCoro::Task<void> close(bool afterFailure = false);
  // At once, without waiting: kills the core and deletes the file (the service is going away).
  void releaseNow();
  void stopTimers();
  // Inside a connect after a wait: throws when a disconnect has taken the connection over, or when
  // its core has ended meanwhile.
  void checkpoint() const;

 Q_SIGNALS:
  void closeFinished();

 private:
  enum class State { open, closing, closed };
  QPointer<VpnService> _service;
  State _state = State::open;
};

}  // namespace vedovozi
