#include "app/services/vpn/usage_stats.h"

#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/services/vpn/stats_channel.h"
#include "app/services/vpn/vpn_connection.h"
#include "app/services/vpn/vpn_private.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <cstdint>
#include <string_view>

namespace vedovozi {

namespace {

constexpr std::string_view kApiCounterPrefix = "inbound>>>api>>>";

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  bool atEnd() const { return p >= end; }
  qsizetype left() const { return end - p; }

  // Protobuf varint; bits beyond bit 63 are dropped. False when the bytes end inside it.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; p < end; shift += 7) {
      const unsigned char b = *p++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

[[noreturn]] void malformed(const char* what) {
  throw AppException(
      QStringLiteral("Malformed statistics response: %1 runs past the end").arg(QLatin1String(what)));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

QByteArray _queryStatsRequest() {
  return QByteArray("\x10\x01", 2);
}

QByteArray _peekStatsRequest() {
  return QByteArray();
}

std::pair<qint64, qint64> _parseStatsResponse(QByteArrayView bytes) {
  uint64_t up = 0;
  uint64_t down = 0;
  Reader top{reinterpret_cast<const unsigned char*>(bytes.data()),
             reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
  while (!top.atEnd()) {
    uint64_t tag = 0;
    if (!top.varint(tag)) break;
    const uint64_t field = tag >> 3;
    const unsigned wire = static_cast<unsigned>(tag & 7);
    if (wire == 0) {
      uint64_t ignored;
      if (!top.varint(ignored)) break;
      continue;
    }
    if (wire != 2) break;
    uint64_t len = 0;
    if (!top.varint(len)) {
      if (field == 1) malformed("a counter");
      break;
    }
    if (len > static_cast<uint64_t>(top.left())) {
      if (field == 1) malformed("a counter");
      break;  // a skipped field running past the end ends the parse
    }
    Reader stat{top.p, top.p + len};
    top.p += len;
    if (field != 1) continue;

    std::string_view name;
    uint64_t value = 0;
    while (!stat.atEnd()) {
      uint64_t t = 0;
      if (!stat.varint(t)) break;
      const uint64_t f = t >> 3;
      const unsigned w = static_cast<unsigned>(t & 7);
      if (w == 0) {
        uint64_t v = 0;
        if (!stat.varint(v)) break;
        if (f == 2) value = v;
      } else if (w == 2) {
        uint64_t l = 0;
        const bool ok = stat.varint(l);
        if (!ok || l > static_cast<uint64_t>(stat.left())) {
          if (f == 1) malformed("a counter name");
          break;
        }
        if (f == 1) name = std::string_view(reinterpret_cast<const char*>(stat.p), static_cast<size_t>(l));
        stat.p += l;
      } else {
        break;
      }
    }
    // The api inbound carries only the client's own statistics calls, never the user's traffic.
    if (name.substr(0, kApiCounterPrefix.size()) == kApiCounterPrefix) continue;
    if (endsWith(name, "uplink")) {
      up += value;
    } else if (endsWith(name, "downlink")) {
      down += value;
    }
  }
  return {static_cast<qint64>(up), static_cast<qint64>(down)};
}

std::shared_ptr<StatsChannel> VpnService::_createStatsChannel() {
  return StatsChannel::open(kStatsTarget, std::chrono::seconds(60));
}

QCoro::Task<std::pair<qint64, qint64>> VpnService::_callQueryStats(Connection c, bool reset) {
  if (!c->statsChannel) co_return std::pair<qint64, qint64>{0, 0};

  QPointer<VpnService> self(this);
  auto guard = co_await c->statsLock.acquire();
  if (!self) throw AppException(QStringLiteral("The VPN service is gone."));
  // The channel may have been closed while this call waited for its turn.
  std::shared_ptr<StatsChannel> channel = c->statsChannel;
  if (!channel) co_return std::pair<qint64, qint64>{0, 0};

  const QByteArray request = reset ? _queryStatsRequest() : _peekStatsRequest();
  const StatsChannel::Reply reply = co_await channel->call(kQueryStatsMethod, request, std::chrono::seconds(5));
  if (reply.code != 0)
    throw AppException(QStringLiteral("QueryStats failed (%1): %2").arg(reply.code).arg(reply.message));
  co_return _parseStatsResponse(reply.bytes);
}

QCoro::Task<std::pair<qint64, qint64>> VpnService::_queryStats() {
  co_return co_await _queryStats(_connection());
}

QCoro::Task<std::pair<qint64, qint64>> VpnService::_queryStats(Connection c) {
  co_return co_await _callQueryStats(std::move(c), true);
}

QCoro::Task<void> VpnService::_flushUsage() {
  co_await _flushUsage(_connection());
}

QCoro::Task<void> VpnService::_flushUsage(Connection c) {
  QPointer<VpnService> self(this);
  if (_isLive(c) && _status.phase == VpnPhase::connected) {
    try {
      const auto [up, down] = co_await _queryStats(c);
      if (!self) co_return;
      // Counted once, whatever happened meanwhile: the core has reset them.
      _d->usage.add(c->account, up, down);
      c->connUp += up;
      c->connDown += down;
      // Totals of a connection that has ended meanwhile are not shown on a later status.
      if (_isLive(c) && _status.phase == VpnPhase::connected) _update(_statusFrom(c->connUp, c->connDown));
    } catch (...) {
    }
    if (!self) co_return;
  }
  co_await _doReport(c->account);
}

QCoro::Task<void> VpnService::_doReport() {
  co_await _doReport(_connection()->account);
}

QCoro::Task<void> VpnService::_doReport(QString account) {
  // Usage is reported only while the account it was counted under is signed in; otherwise it waits.
  std::shared_ptr<VpnBackend> backend = _options.backend;
  if (backend->account() != account) co_return;
  const auto [a, b] = _d->usage.take(account);
  if (a <= 0 && b <= 0) co_return;
  QPointer<VpnService> self(this);
  bool failed = false;
  try {
    co_await backend->reportUsage(a, b);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (!failed) {
    _d->usage.reported(account, a, b);
    co_return;
  }
  // Back in the queue (bytes counted meanwhile stay there too), for the next report of the account.
  _d->usage.failed(account, a, b);
  VpnLog::warn(QStringLiteral("usage: report failed — ") + VpnStatus::humanBytes(a + b) +
               QStringLiteral(" re-queued"));
}

void VpnService::_startUsageTimer(const Connection& c) {
  delete c->usageTimer;
  c->usageTimer = new QTimer(c.get());
  c->usageTimer->setInterval(_options.usageInterval);
  std::weak_ptr<VpnConnection> weak = c;
  QObject::connect(c->usageTimer, &QTimer::timeout, c.get(), [this, weak] {
    if (auto connection = weak.lock()) _flushUsage(connection);
  });
  c->usageTimer->start();
}

// ---- Usage not yet reported, per account. ----

UsageQueue::UsageQueue(std::shared_ptr<Preferences> preferences) : _prefs(std::move(preferences)) {}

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

// ---- Live values: the connection clock, the speeds and the running totals, once a second. ----

void VpnService::_startLiveTicker(const Connection& c) {
  delete c->liveTimer;
  c->connectedAtMs = _now();
  c->liveAtMs = c->connectedAtMs;
  c->liveUp = 0;
  c->liveDown = 0;
  c->liveBusy = false;
  c->liveTimer = new QTimer(c.get());
  c->liveTimer->setInterval(_options.liveInterval);
  std::weak_ptr<VpnConnection> weak = c;
  QObject::connect(c->liveTimer, &QTimer::timeout, c.get(), [this, weak] {
    auto connection = weak.lock();
    // A tick that finds the statistics busy (a resetting read, or the previous tick) is skipped.
    if (!connection || connection->liveBusy || connection->statsLock.busy()) return;
    _liveTick(connection);
  });
  c->liveTimer->start();
}

QCoro::Task<void> VpnService::_liveTick(Connection c) {
  QPointer<VpnService> self(this);
  c->liveBusy = true;
  std::optional<std::pair<qint64, qint64>> counted;
  try {
    // Not reset: what the core counted since the last resetting read of _flushUsage.
    counted = co_await _callQueryStats(c, false);
  } catch (...) {
  }
  c->liveBusy = false;
  if (!self) co_return;
  if (!_isLive(c) || _status.phase != VpnPhase::connected) co_return;

  const qint64 now = _now();
  VpnStatus s = _status;
  s.elapsed = VpnStatus::formatElapsed((now - c->connectedAtMs) / 1000);
  if (counted) {
    // Everything counted in this connection: the reported part plus the part still in the core.
    const qint64 totalUp = c->connUp + counted->first;
    const qint64 totalDown = c->connDown + counted->second;
    const qint64 dt = std::max<qint64>(1, now - c->liveAtMs);
    const qint64 deltaUp = std::max<qint64>(0, totalUp - c->liveUp);
    const qint64 deltaDown = std::max<qint64>(0, totalDown - c->liveDown);
    s.upSpeed = deltaUp * 1000 / dt;
    s.downSpeed = deltaDown * 1000 / dt;
    s.upTotal = std::max(totalUp, c->liveUp);
    s.downTotal = std::max(totalDown, c->liveDown);
    c->liveUp = s.upTotal;
    c->liveDown = s.downTotal;
    c->liveAtMs = now;
  }
  _update(s);
}

}  // namespace vedovozi
