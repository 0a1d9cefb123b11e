#include "app/services/vpn/connection_watch.h"

#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/services/app_settings.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/usage_meter.h"
#include "app/services/vpn/vpn_connection.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace vedovozi {

QString lossLine(const VpnStatus& s) {
  if (!s.lossReason) return QString();
  const bool attempting = s.phase == VpnPhase::connecting && s.reconnectAttempt > 0;
  if (s.phase != VpnPhase::lost && !attempting) return QString();
  QString line = QStringLiteral("Connection lost: ") + *s.lossReason;
  if (!line.endsWith(u'.')) line += u'.';
  if (attempting)
    line += QStringLiteral(" Reconnecting (attempt %1)…").arg(s.reconnectAttempt);
  else if (s.reconnectIn > 0)
    line += QStringLiteral(" Reconnecting in %1 s…").arg(s.reconnectIn);
  else if (s.error && !s.error->isEmpty())
    line += u' ' + *s.error;
  else
    line += QStringLiteral(" Still checking; disconnect to go back to your own proxy settings.");
  return line;
}

ConnectionWatch::ConnectionWatch(VpnService& service) : _service(service) {
  _timer = new QTimer(this);
  _timer->setTimerType(Qt::CoarseTimer);
  QObject::connect(_timer, &QTimer::timeout, this, &ConnectionWatch::_tick);
}

void ConnectionWatch::_followNetwork() {
  if (_followingNetwork) return;
  _followingNetwork = true;
  // A network that changes (another Wi-Fi, a cable, a wake-up) is checked at once where Qt can tell.
  // Loaded with the first watched connection, not at start: the backend brings its own libraries
  // and threads (on Linux gio, NetworkManager's plug-in, a D-Bus and a GLib thread).
  if (QNetworkInformation::instance() ||
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    QObject::connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                     &ConnectionWatch::_networkChanged);
  }
}

ConnectionWatch::~ConnectionWatch() = default;

LossPolicy ConnectionWatch::_policy() const {
  if (_service._options.lossPolicy) return _service._options.lossPolicy();
  LossPolicy p;
  try {
    Preferences& prefs = *_service._options.preferences;
    p.reconnect = prefs.getBool(AppSettings::kAutoReconnect).value_or(false);
    p.block = p.reconnect && prefs.getBool(AppSettings::kBlockWhileReconnecting).value_or(false);
  } catch (...) {
    // Unreadable choices are the defaults: no retry by itself.
  }
  return p;
}

bool ConnectionWatch::_watched(const VpnConnection& c) const {
  const auto watched = _c.lock();
  const auto attempt = _attemptConnection.lock();
  return (watched && watched.get() == &c) || (attempt && attempt.get() == &c);
}

void ConnectionWatch::watch(const std::shared_ptr<VpnConnection>& c) {
  _c = c;
  _failures = 0;
  // A reconnection's attempt: the reconnection itself checks it before it counts as up.
  if (_reconnecting) return;
  ++_generation;
  _probing = false;
  _attemptConnection.reset();
  _startTimer();
}

void ConnectionWatch::_startTimer() {
  _lastTickMs = _service._now();
  _followNetwork();
  _timer->start(_service._options.watchInterval);
}

void ConnectionWatch::stop() {
  ++_generation;
  _timer->stop();
  _reconnecting = false;
  _permit = false;
}

void ConnectionWatch::checkNow() {
  auto c = _c.lock();
  if (!c || _reconnecting || !_service._isLive(c) || _probing) return;
  _probe(c, _generation);
}

void ConnectionWatch::_networkChanged() {
  VpnLog::log(QStringLiteral("watch: the network changed — checking the connection now"));
  checkNow();
}

void ConnectionWatch::_tick() {
  auto c = _c.lock();
  if (!c || !_service._isLive(c)) {
    _timer->stop();
    return;
  }
  // A tick far later than planned: the machine slept. The first check after waking comes at once.
  const qint64 now = _service._now();
  if (now - _lastTickMs > 3 * _service._options.watchInterval.count())
    VpnLog::log(QStringLiteral("watch: the system was asleep — checking the connection now"));
  _lastTickMs = now;
  if (!_probing) _probe(c, _generation);
}

QCoro::Task<bool> ConnectionWatch::_probeOnce(std::shared_ptr<VpnConnection> c) {
  // The core first: a core that is gone needs no request to tell.
  if (!c->core().running()) co_return false;
  QPointer<ConnectionWatch> self(this);
  auto manager = std::make_unique<QNetworkAccessManager>();
  manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), kHttpPort));
  QNetworkRequest request(
      QUrl(QStringLiteral("http://") + _service._options.connectivityHost + QStringLiteral("/generate_204")));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(_service._options.tunnelTimeout.count()));
  QNetworkReply* reply = manager->head(request);
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // 502/503/504 is the local proxy saying that it got nowhere.
  const bool ok = reply->error() == QNetworkReply::NoError && status > 0 && (status < 502 || status > 504);
  if (!ok && self)
    VpnLog::warn(QStringLiteral("watch: check through the tunnel failed: ") +
                 (status > 0 ? QStringLiteral("HTTP %1").arg(status) : reply->errorString()));
  reply->deleteLater();
  manager.release()->deleteLater();
  co_return ok;
}

QCoro::Task<void> ConnectionWatch::_probe(std::shared_ptr<VpnConnection> c, quint64 generation) {
  QPointer<ConnectionWatch> self(this);
  _probing = true;
  bool ok = co_await _probeOnce(c);
  // A second failure in a row, a moment later, before calling it lost: one lost request is no loss.
  while (self && !ok && generation == _generation && _service._isLive(c) && ++_failures < 2) {
    co_await QCoro::sleepFor(_service._options.watchConfirmDelay);
    if (!self || generation != _generation || !_service._isLive(c)) break;
    ok = co_await _probeOnce(c);
  }
  if (!self) co_return;
  _probing = false;
  // Only for the connection this check began on, and only while it is still the current one.
  if (generation != _generation || !_service._isLive(c)) co_return;
  const VpnPhase phase = _service._status.phase;
  if (ok) {
    _failures = 0;
    _attempt = 0;
    if (phase == VpnPhase::lost) _restored(c);
    co_return;
  }
  if (phase != VpnPhase::connected) co_return;
  const bool coreGone = !c->core().running();
  _declareLost(
      c, coreGone ? QStringLiteral("the VPN core stopped") : QStringLiteral("the node stopped answering"));
}

VpnStatus ConnectionWatch::_lostStatus(int reconnectIn, std::optional<QString> note) const {
  VpnStatus s = _service._status;
  s.phase = VpnPhase::lost;
  s.nodeName = _node.name.isEmpty() ? s.nodeName : _node.name;
  s.upSpeed = 0;
  s.downSpeed = 0;
  s.lossReason = _reason;
  s.reconnectIn = reconnectIn;
  s.reconnectAttempt = _attempt;
  s.error = std::move(note);
  return s;
}

void ConnectionWatch::_declareLost(const std::shared_ptr<VpnConnection>& c, const QString& reason) {
  const LossPolicy policy = _policy();
  _reason = reason;
  _node = c->node;
  VpnLog::warn(QStringLiteral("watch: connection lost — ") + reason +
               (policy.reconnect ? (policy.block ? QStringLiteral(" (reconnecting; traffic stays blocked)")
                                                 : QStringLiteral(" (reconnecting)"))
                                 : QStringLiteral(" (no automatic reconnection)")));
  if (!policy.reconnect) {
    _failures = 0;
    _service._update(_lostStatus(-1, std::nullopt));
    return;  // the timer keeps checking; the user decides
  }
  _timer->stop();
  _reconnect(c, reason, ++_generation);
}

void ConnectionWatch::_reconnected(const std::shared_ptr<VpnConnection>& c) {
  VpnLog::log(QStringLiteral("watch: reconnected to \"%1\" (attempt %2)").arg(_node.name).arg(_attempt));
  _reconnecting = false;
  _attempt = 0;
  _failures = 0;
  _attemptConnection.reset();
  _c = c;
  _restored(c);
  _startTimer();
  // The attempt's own self-check gave up while the status read reconnecting; this one reports.
  _service._selfCheck(c);
}

void ConnectionWatch::_restored(const std::shared_ptr<VpnConnection>& c) {
  VpnLog::log(QStringLiteral("watch: the connection works again"));
  VpnStatus s = _service._status;
  s.phase = VpnPhase::connected;
  s.nodeName = c->node.name;
  s.lossReason.reset();
  s.reconnectIn = -1;
  s.reconnectAttempt = 0;
  s.error.reset();
  _service._update(s);
}

QCoro::Task<void> ConnectionWatch::_release(std::shared_ptr<VpnConnection> c) {
  // Its bytes counted so far stay queued for the next report; with blocking, its restore hands the
  // user's values to this watch instead of writing them back.
  QPointer<VpnService> service(&_service);
  if (c->live() && c->core().held()) {
    co_await c->usage().keepRest();
    if (!service) co_return;
  }
  c->end();
  c->usage().stopTimers();
  co_await c->close(true);
}

QCoro::Task<void> ConnectionWatch::_reconnect(std::shared_ptr<VpnConnection> lost, QString reason,
                                              quint64 generation) {
  QPointer<ConnectionWatch> self(this);
  QPointer<VpnService> service(&_service);
  _reconnecting = true;
  _reason = reason;
  _node = lost->node;
  // The backoff goes on from where an attempt that came up but carried nothing left it.
  _service._update(_lostStatus(-1, std::nullopt));
  co_await _release(lost);
  if (!self || !service || generation != _generation) co_return;

  const auto unit = _service._options.reconnectUnit;
  while (generation == _generation) {
    ++_attempt;
    const int wait = std::min(60, 1 << std::min(_attempt - 1, 6));
    VpnLog::log(QStringLiteral("watch: reconnecting to \"%1\" in %2 s (attempt %3)")
                    .arg(_node.name)
                    .arg(wait)
                    .arg(_attempt));
    for (int left = wait; left > 0; --left) {
      _service._update(_lostStatus(left, std::nullopt));
      co_await QCoro::sleepFor(unit);
      if (!self || !service || generation != _generation) co_return;
    }
    _permit = true;
    try {
      co_await _service.connect(_node);
      if (!self || !service || generation != _generation) co_return;
      _permit = false;
      // Up is not enough: the node may still be away. Only traffic through it ends the reconnection.
      auto c = _service._current();
      bool ok = false;
      for (int check = 0; check < 3 && !ok; ++check) {
        if (check > 0) co_await QCoro::sleepFor(_service._options.watchConfirmDelay);
        if (!self || !service || generation != _generation) co_return;
        if (!_service._isLive(c)) break;
        ok = co_await _probeOnce(c);
      }
      if (!self || !service || generation != _generation) co_return;
      if (ok) {
        _reconnected(c);
        co_return;
      }
      VpnLog::warn(QStringLiteral("watch: attempt %1 came up, but nothing gets through").arg(_attempt));
      if (c) co_await _release(c);
      if (!self || !service || generation != _generation) co_return;
    } catch (const ApiException& e) {
      if (!self || !service || generation != _generation) co_return;
      _permit = false;
      if (e.statusCode() == 401 || e.statusCode() == 403) {
        _reconnecting = false;
        VpnLog::warn(QStringLiteral("watch: the backend refused the account (HTTP %1) — no more attempts")
                         .arg(e.statusCode()));
        _service._update(
            _lostStatus(-1, QStringLiteral("Not reconnecting: the backend refused the account (HTTP %1).")
                                .arg(e.statusCode())));
        co_return;
      }
      VpnLog::warn(QStringLiteral("watch: attempt %1 failed: ").arg(_attempt) + e.text());
    } catch (const std::exception& e) {
      if (!self || !service || generation != _generation) co_return;
      _permit = false;
      VpnLog::warn(QStringLiteral("watch: attempt %1 failed: ").arg(_attempt) + errorText(e));
    }
  }
}

void ConnectionWatch::cancelReconnect() {
  if (!_reconnecting) return;
  ++_generation;
  _reconnecting = false;
  _permit = false;
  VpnLog::log(QStringLiteral("watch: automatic reconnection cancelled by the user"));
  _service._update(_lostStatus(-1, QStringLiteral("Reconnection cancelled; disconnect to end it.")));
}

bool ConnectionWatch::takeAttemptPermit() {
  const bool permit = _permit && _reconnecting;
  _permit = false;
  return permit;
}

VpnStatus ConnectionWatch::filter(VpnStatus s) {
  if (_reconnecting) {
    switch (s.phase) {
      case VpnPhase::connecting:
        s.lossReason = _reason;
        s.reconnectAttempt = _attempt;
        s.reconnectIn = -1;
        break;
      case VpnPhase::disconnected:
        // An attempt that failed: still lost, the next attempt follows.
        if (s.error) {
          const std::optional<QString> error = s.error;
          s = _lostStatus(-1, std::nullopt);
          VpnLog::log(QStringLiteral("watch: attempt %1 ended: ").arg(_attempt) + *error);
        }
        break;
      case VpnPhase::connected:
        // The attempt's core is up; it reads as reconnecting until traffic gets through.
        s.phase = VpnPhase::connecting;
        s.lossReason = _reason;
        s.reconnectAttempt = _attempt;
        s.reconnectIn = -1;
        break;
      default:
        break;
    }
    return s;
  }
  // The core under a watched connection died (its exit watcher or the self-check published the
  // end): with reconnection on, that is a loss like any other.
  auto c = _c.lock();
  if (s.phase == VpnPhase::disconnected && s.error && c && _service._current() == c && !c->live() &&
      !c->cancelled() && _policy().reconnect) {
    _reason = QStringLiteral("the VPN core stopped");
    _node = c->node;
    VpnLog::warn(QStringLiteral("watch: connection lost — ") + *s.error + QStringLiteral(" (reconnecting)"));
    _timer->stop();
    const quint64 generation = ++_generation;
    _reconnecting = true;
    QMetaObject::invokeMethod(
        this,
        [this, c, generation] {
          if (generation == _generation) _reconnect(c, _reason, generation);
        },
        Qt::QueuedConnection);
    s.phase = VpnPhase::lost;
    s.lossReason = _reason;
    s.reconnectIn = -1;
    s.reconnectAttempt = 0;
    s.error.reset();
    return s;
  }
  // Held values with nothing going on any more (the end came some other way): they go back now.
  if (s.phase == VpnPhase::disconnected && _held) {
    QMetaObject::invokeMethod(
        this, [this] { restoreHeld(); }, Qt::QueuedConnection);
  }
  return s;
}

bool ConnectionWatch::keepProxy(VpnConnection& c) {
  if (!c.proxy().applied || c.cancelled() || !_watched(c)) return false;
  const LossPolicy policy = _policy();
  if (!policy.reconnect || !policy.block) return false;
  VpnLog::log(QStringLiteral("watch: the system proxy stays on the local ports while reconnecting"));
  _held = c.proxy().values;
  c.proxy().applied = false;
  return true;
}

bool ConnectionWatch::inheritProxy(VpnConnection& c) {
  if (!_held || !_reconnecting) return false;
  c.proxy().values = *_held;
  c.proxy().taken = true;
  // The system proxy already points at the local ports: whatever ends this attempt puts the
  // user's values back (or hands them on again).
  c.proxy().applied = true;
  _held.reset();
  _attemptConnection = c.weak_from_this();
  return true;
}

QCoro::Task<void> ConnectionWatch::restoreHeld() {
  if (!_held) co_return;
  QPointer<VpnService> service(&_service);
  std::shared_ptr<SystemProxy> proxy = _service.systemProxy();
  auto guard = co_await proxy->lock().acquire();
  if (!service || !_held) co_return;
  const ProxyValues held = *_held;
  _held.reset();
  VpnLog::log(QStringLiteral("watch: the user's own proxy settings come back"));
  try {
    const bool done = co_await proxy->write(held);
    if (service && done) proxy->dropRecord();
  } catch (...) {
  }
}

}  // namespace vedovozi
