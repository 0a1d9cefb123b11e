#include "app/services/vpn/usage_meter.h"

#include "app/errors.h"
#include "app/models.h"
#include "app/platform/preferences.h"
#include "app/services/vpn/stats_channel.h"
#include "app/services/vpn/usage_stats.h"
#include "app/services/vpn/vpn_backend.h"
#include "app/services/vpn_log.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorofuture.h>

namespace vedovozi {

// ---- Usage not yet reported, per account. ----

UsageQueue::UsageQueue(std::shared_ptr<Preferences> preferences, std::shared_ptr<VpnBackend> backend)
    : _prefs(std::move(preferences)), _backend(std::move(backend)) {}

void UsageQueue::_load() {
  if (_loaded) return;
  _loaded = true;
  std::optional<QString> text;
  try {
    text = _prefs->getString(QString::fromLatin1(kPendingUsageKey));
  } catch (...) {
  }
  if (!text) return;
  const Json stored = Json::parse(text->toStdString(), nullptr, false);
  if (!stored.is_object()) {
    VpnLog::warn(QStringLiteral("usage: unreadable record of pending usage dropped"));
    return;
  }
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const Json& v = it.value();
    auto count = [&](const char* k) -> qint64 {
      auto m = v.find(k);
      return m != v.end() && m->is_number_integer() ? std::max<qint64>(0, m->get<qint64>()) : 0;
    };
    if (!v.is_object()) continue;
    Entry e;
    e.up = count("bytes_up");
    e.down = count("bytes_down");
    if (e.up > 0 || e.down > 0) _entries[QString::fromStdString(it.key())] = e;
  }
}

void UsageQueue::_save() {
  Json stored = Json::object();
  for (const auto& [account, e] : _entries) {
    // Bytes of a report in flight count as pending until it has succeeded.
    const qint64 up = e.up + e.inFlightUp;
    const qint64 down = e.down + e.inFlightDown;
    if (up <= 0 && down <= 0) continue;
    stored[account.toStdString()] = Json{{"bytes_up", up}, {"bytes_down", down}};
  }
  try {
    if (stored.empty())
      _prefs->remove(QString::fromLatin1(kPendingUsageKey));
    else
      _prefs->setString(QString::fromLatin1(kPendingUsageKey), QString::fromStdString(stored.dump()));
  } catch (const std::exception& e) {
    VpnLog::warn(QStringLiteral("usage: could not keep the pending usage: ") + errorText(e));
  }
}

void UsageQueue::add(const QString& account, qint64 up, qint64 down) {
  if (up <= 0 && down <= 0) return;
  _load();
  Entry& e = _entries[account];
  e.up += std::max<qint64>(0, up);
  e.down += std::max<qint64>(0, down);
  _save();
}

std::pair<qint64, qint64> UsageQueue::take(const QString& account) {
  _load();
  auto it = _entries.find(account);
  if (it == _entries.end()) return {0, 0};
  Entry& e = it->second;
  const std::pair<qint64, qint64> out{e.up, e.down};
  e.inFlightUp += e.up;
  e.inFlightDown += e.down;
  e.up = 0;
  e.down = 0;
  return out;
}

void UsageQueue::reported(const QString& account, qint64 up, qint64 down) {
  Entry& e = _entries[account];
  e.inFlightUp -= up;
  e.inFlightDown -= down;
  if (e.up + e.down + e.inFlightUp + e.inFlightDown <= 0) _entries.erase(account);
  _save();
}

void UsageQueue::failed(const QString& account, qint64 up, qint64 down) {
  Entry& e = _entries[account];
  e.inFlightUp -= up;
  e.inFlightDown -= down;
  e.up += up;
  e.down += down;
}

std::pair<qint64, qint64> UsageQueue::pending(const QString& account) {
  _load();
  auto it = _entries.find(account);
  if (it == _entries.end()) return {0, 0};
  return {it->second.up, it->second.down};
}

QCoro::Task<void> UsageQueue::report(QString account) {
  // Usage is reported only while the account it was counted under is signed in; otherwise it waits.
  std::shared_ptr<UsageQueue> self = shared_from_this();
  std::shared_ptr<VpnBackend> backend = _backend;
  if (backend->account() != account) co_return;
  const auto [a, b] = take(account);
  if (a <= 0 && b <= 0) co_return;
  bool failedReport = false;
  try {
    co_await backend->reportUsage(a, b);
  } catch (...) {
    failedReport = true;
  }
  if (!failedReport) {
    reported(account, a, b);
    co_return;
  }
  // Back in the queue (bytes counted meanwhile stay there too), for the next report of the account.
  failed(account, a, b);
  VpnLog::warn(QStringLiteral("usage: report failed — ") + VpnStatus::humanBytes(a + b) +
               QStringLiteral(" re-queued"));
}

// ---- One connection's usage. ----

UsageMeter::UsageMeter(std::shared_ptr<UsageQueue> queue, QString a, std::function<qint64()> clockMs)
    : account(std::move(a)), _queue(std::move(queue)), _clockMs(std::move(clockMs)) {}

UsageMeter::~UsageMeter() = default;

void UsageMeter::openChannel() {
  _channel = StatsChannel::open(kStatsTarget, std::chrono::seconds(60));
}

void UsageMeter::closeChannel() {
  // The channel closes when its last reference (this one or a call's) goes.
  _channel.reset();
}

QCoro::Task<std::pair<qint64, qint64>> UsageMeter::read(bool reset) {
  if (!_channel) co_return std::pair<qint64, qint64>{0, 0};
  std::shared_ptr<UsageMeter> self = shared_from_this();
  auto guard = co_await _statsLock.acquire();
  // The channel may have been closed while this call waited for its turn.
  std::shared_ptr<StatsChannel> channel = _channel;
  if (!channel) co_return std::pair<qint64, qint64>{0, 0};

  const QByteArray request = reset ? _queryStatsRequest() : _peekStatsRequest();
  const StatsChannel::Reply reply = co_await channel->call(kQueryStatsMethod, request, std::chrono::seconds(5));
  if (reply.code != 0)
    throw AppException(QStringLiteral("QueryStats failed (%1): %2").arg(reply.code).arg(reply.message));
  co_return _parseStatsResponse(reply.bytes);
}

QCoro::Task<std::pair<qint64, qint64>> UsageMeter::flush() {
  std::shared_ptr<UsageMeter> self = shared_from_this();
  const auto [up, down] = co_await read(true);
  // Counted once, whatever happened meanwhile: the core has reset them.
  _queue->add(account, up, down);
  _up += up;
  _down += down;
  co_return std::pair<qint64, qint64>{_up, _down};
}

QCoro::Task<void> UsageMeter::keepRest() {
  std::shared_ptr<UsageMeter> self = shared_from_this();
  try {
    const auto [up, down] = co_await read(true);
    _queue->add(account, up, down);
  } catch (...) {
  }
}

void UsageMeter::stopTimers() {
  delete _usageTimer;
  _usageTimer = nullptr;
  delete _liveTimer;
  _liveTimer = nullptr;
}

void UsageMeter::startUsageTimer(std::chrono::milliseconds interval) {
  delete _usageTimer;
  _usageTimer = new QTimer(this);
  _usageTimer->setInterval(interval);
  QObject::connect(_usageTimer, &QTimer::timeout, this, &UsageMeter::usageDue);
  _usageTimer->start();
}

// ---- Live values: the connection clock, the speeds and the running totals, once a second. ----

void UsageMeter::startLiveTicker(std::chrono::milliseconds interval) {
  delete _liveTimer;
  _connectedAtMs = _clockMs();
  _liveAtMs = _connectedAtMs;
  _liveUp = 0;
  _liveDown = 0;
  _liveBusy = false;
  _liveTimer = new QTimer(this);
  _liveTimer->setInterval(interval);
  QObject::connect(_liveTimer, &QTimer::timeout, this, [this] {
    // A tick that finds the statistics busy (a resetting read, or the previous tick) is skipped.
    if (_liveBusy || _statsLock.busy()) return;
    _liveTick();
  });
  _liveTimer->start();
}

QCoro::Task<void> UsageMeter::_liveTick() {
  std::shared_ptr<UsageMeter> self = shared_from_this();
  _liveBusy = true;
  std::optional<std::pair<qint64, qint64>> counted;
  try {
    // Not reset: what the core counted since the last resetting read of flush().
    counted = co_await read(false);
  } catch (...) {
  }
  _liveBusy = false;
  Q_EMIT liveRead(counted);
}

void UsageMeter::applyLive(VpnStatus& s, const std::optional<std::pair<qint64, qint64>>& counted) {
  const qint64 now = _clockMs();
  s.elapsed = VpnStatus::formatElapsed((now - _connectedAtMs) / 1000);
  if (!counted) return;
  // Everything counted in this connection: the reported part plus the part still in the core.
  const qint64 totalUp = _up + counted->first;
  const qint64 totalDown = _down + counted->second;
  const qint64 dt = std::max<qint64>(1, now - _liveAtMs);
  const qint64 deltaUp = std::max<qint64>(0, totalUp - _liveUp);
  const qint64 deltaDown = std::max<qint64>(0, totalDown - _liveDown);
  s.upSpeed = deltaUp * 1000 / dt;
  s.downSpeed = deltaDown * 1000 / dt;
  s.upTotal = std::max(totalUp, _liveUp);
  s.downTotal = std::max(totalDown, _liveDown);
  _liveUp = s.upTotal;
  _liveDown = s.downTotal;
  _liveAtMs = now;
}

}  // namespace vedovozi
