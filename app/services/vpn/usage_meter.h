// Usage: the core's traffic counters read over the statistics channel, counted per connection (its
// totals) and per account (the persisted queue of bytes not yet reported), the usage timer that
// reports them, and the live ticker that gives the clock and the speeds once a second.
#pragma once

#include "app/services/vpn/async_lock.h"
#include "app/services/vpn/vpn_status.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QTimer;

namespace vedovozi {

class Preferences;
class StatsChannel;
class VpnBackend;

// The preference that keeps usage not yet reported, per account, across connections and restarts.
inline constexpr const char* kPendingUsageKey = "vpn_pending_usage";

// Usage counted and not yet reported, per account. Nothing is ever dropped: a report takes an
// account's bytes and puts them back when it fails. Every change is written to the preference
// store (bytes of a report in flight included), so a restart or crash loses nothing.
class UsageQueue : public std::enable_shared_from_this<UsageQueue> {
 public:
  UsageQueue(std::shared_ptr<Preferences> preferences, std::shared_ptr<VpnBackend> backend);
  void add(const QString& account, qint64 up, qint64 down);
  // The account's pending bytes, now in flight.
  std::pair<qint64, qint64> take(const QString& account);
  void reported(const QString& account, qint64 up, qint64 down);
  void failed(const QString& account, qint64 up, qint64 down);
  std::pair<qint64, qint64> pending(const QString& account);
  // Reports the account's pending bytes, only while that account is signed in; a failure keeps them.
  QCoro::Task<void> report(QString account);

 private:
  struct Entry {
    qint64 up = 0;
    qint64 down = 0;
    qint64 inFlightUp = 0;
    qint64 inFlightDown = 0;
  };
  void _load();
  void _save();
  std::shared_ptr<Preferences> _prefs;
  std::shared_ptr<VpnBackend> _backend;
  std::map<QString, Entry> _entries;
  bool _loaded = false;
};

// One connection's usage: its statistics channel, its totals, its timers.
class UsageMeter : public QObject, public std::enable_shared_from_this<UsageMeter> {
  Q_OBJECT

 public:
  UsageMeter(std::shared_ptr<UsageQueue> queue, QString account, std::function<qint64()> clockMs);
  ~UsageMeter() override;

  const QString account;  // the account its usage belongs to
  UsageQueue& queue() { return *_queue; }

  // The channel to the core's API inbound (loads the plug-in on first use).
  void openChannel();
  void closeChannel();
  bool hasChannel() const { return _channel != nullptr; }

  // One read of the counters; `reset` makes the core start them again. {0, 0} without a channel.
  QCoro::Task<std::pair<qint64, qint64>> read(bool reset);
  // A resetting read counted into this connection's totals and the account's queue; returns the
  // new totals. Throws when the read fails.
  QCoro::Task<std::pair<qint64, qint64>> flush();
  // What the core counted since the last resetting read goes to the account's queue only (the
  // connection's totals stay). Never fails.
  QCoro::Task<void> keepRest();

  qint64 up() const { return _up; }
  qint64 down() const { return _down; }
  void resetTotals() { _up = _down = 0; }

  // usageDue every `interval`; live reads every `interval` from now on (the connection clock starts).
  void startUsageTimer(std::chrono::milliseconds interval);
  void startLiveTicker(std::chrono::milliseconds interval);
  void stopTimers();
  bool usageTimerRunning() const { return _usageTimer != nullptr; }
  bool liveTickerRunning() const { return _liveTimer != nullptr; }
  // A live read into the status: the clock, and with `counted` the speeds and running totals.
  void applyLive(VpnStatus& status, const std::optional<std::pair<qint64, qint64>>& counted);

 Q_SIGNALS:
  void usageDue();
  // A live read has ended (nothing when it failed).
  void liveRead(std::optional<std::pair<qint64, qint64>> counted);

 private:
  QCoro::Task<void> _liveTick();

  std::shared_ptr<UsageQueue> _queue;
  std::function<qint64()> _clockMs;
  std::shared_ptr<StatsChannel> _channel;
  AsyncLock _statsLock;  // one statistics call at a time, so resetting and live reads stay consistent
  QTimer* _usageTimer = nullptr;
  QTimer* _liveTimer = nullptr;
  qint64 _up = 0;  // this connection's bytes, shown as its totals
  qint64 _down = 0;
  qint64 _connectedAtMs = 0;
  qint64 _liveAtMs = 0;
  qint64 _liveUp = 0;
  qint64 _liveDown = 0;
  bool _liveBusy = false;
};

}  // namespace vedovozi
