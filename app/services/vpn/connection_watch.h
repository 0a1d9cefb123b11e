// Keeps an eye on a connection that is up: the core process, and a light request through the local
// proxy at a steady interval (and at once when the network changes or the machine wakes). Two
// failures in a row declare the connection lost: the status says so, with the reason and what the
// client does about it. Without automatic reconnection the watch keeps checking and says when the
// connection works again; the user decides. With it, the lost connection is released and the same
// node is connected again after 1, 2, 4 ... 60 s, until it works, the user disconnects or cancels,
// or the backend refuses the account. With blocking on as well, the system proxy stays on the
// local ports from the loss until the user disconnects (or logs out, or exits).
//
// Internal to app/services/vpn; the service calls the hooks below at the few places where a
// connection comes up, publishes a status, backs up or restores the proxy, and is disconnected.
#pragma once

#include "app/models.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn/vpn_status.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QTimer;

namespace vedovozi {

class VpnConnection;
class VpnService;

class ConnectionWatch : public QObject {
  Q_OBJECT

 public:
  explicit ConnectionWatch(VpnService& service);
  ~ConnectionWatch() override;

  // ---- Hooks of the service.
  // `c` has just been published connected.
  void watch(const std::shared_ptr<VpnConnection>& c);
  // Every status on its way out: a reconnection's statuses carry the loss; a failed attempt reads
  // lost rather than disconnected; a core that dies under a watched connection becomes a loss when
  // the user asked for reconnection.
  VpnStatus filter(VpnStatus status);
  // A connection's restore: true when the user's values are to stay held (blocking) instead of
  // being written back; the watch takes them over.
  bool keepProxy(VpnConnection& c);
  // A connection's backup: true when it took over the values the watch holds (they are the user's;
  // the system proxy already points at the local ports).
  bool inheritProxy(VpnConnection& c);
  // A reconnection attempt may connect although the phase reads lost (once per attempt).
  bool takeAttemptPermit();
  // A disconnect has begun: no further attempt; the held values come back with restoreHeld().
  void stop();
  QCoro::Task<void> restoreHeld();

  // ---- For the screens.
  // "Cancel": no further attempt; the status stays lost until the user disconnects.
  void cancelReconnect();
  // Checks at once (the application came back to the foreground).
  void checkNow();

  // ---- For tests.
  bool reconnecting() const { return _reconnecting; }
  bool holdsProxy() const { return _held.has_value(); }

 private:
  void _tick();
  QCoro::Task<void> _probe(std::shared_ptr<VpnConnection> c, quint64 generation);
  QCoro::Task<bool> _probeOnce(std::shared_ptr<VpnConnection> c);
  void _declareLost(const std::shared_ptr<VpnConnection>& c, const QString& reason);
  void _restored(const std::shared_ptr<VpnConnection>& c);
  void _reconnected(const std::shared_ptr<VpnConnection>& c);
  void _startTimer();
  QCoro::Task<void> _release(std::shared_ptr<VpnConnection> c);
  QCoro::Task<void> _reconnect(std::shared_ptr<VpnConnection> lost, QString reason, quint64 generation);
  VpnStatus _lostStatus(int reconnectIn, std::optional<QString> note) const;
  LossPolicy _policy() const;
  bool _watched(const VpnConnection& c) const;
  void _networkChanged();

  VpnService& _service;
  std::weak_ptr<VpnConnection> _c;
  void _followNetwork();
  QTimer* _timer = nullptr;
  bool _followingNetwork = false;
  quint64 _generation = 0;  // a new watch, a stop or a cancel outdates every step under way
  int _failures = 0;
  bool _probing = false;
  qint64 _lastTickMs = 0;

  bool _reconnecting = false;
  bool _permit = false;
  int _attempt = 0;
  QString _reason;
  VpnNode _node;
  std::weak_ptr<VpnConnection> _attemptConnection;  // the attempt that took the held values
  std::optional<ProxyValues> _held;  // the user's values, while the proxy stays on the local ports
};

}  // namespace vedovozi
