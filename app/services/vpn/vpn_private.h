// State the engine's modules share beyond the fields of VpnService. Internal to app/services/vpn.
#pragma once

#include "app/errors.h"
#include "app/services/vpn/async_lock.h"
#include "app/services/vpn/connection_watch.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_connection.h"
#include "app/services/vpn/vpn_service.h"

#include <map>
#include <vector>

namespace vedovozi {

class Preferences;

// Thrown inside a connect that a disconnect has overtaken: it stops and publishes nothing more.
class ConnectOvertaken : public AppException {
 public:
  ConnectOvertaken() : AppException(QStringLiteral("Connect was cancelled by a disconnect.")) {}
};

// The preference that keeps usage not yet reported, per account, across connections and restarts.
inline constexpr const char* kPendingUsageKey = "vpn_pending_usage";

// Usage counted and not yet reported, per account. Nothing is ever dropped: a report takes an
// account's bytes and puts them back when it fails. Every change is written to the preference
// store (bytes of a report in flight included), so a restart or crash loses nothing.
class UsageQueue {
 public:
  explicit UsageQueue(std::shared_ptr<Preferences> preferences);
  void add(const QString& account, qint64 up, qint64 down);
  // The account's pending bytes, now in flight.
  std::pair<qint64, qint64> take(const QString& account);
  void reported(const QString& account, qint64 up, qint64 down);
  void failed(const QString& account, qint64 up, qint64 down);
  std::pair<qint64, qint64> pending(const QString& account);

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
  std::map<QString, Entry> _entries;
  bool _loaded = false;
};

struct VpnService::Private {
  explicit Private(std::shared_ptr<Preferences> prefs) : usage(std::move(prefs)) {}

  // The connection the status is about.
  std::shared_ptr<VpnConnection> current;
  // Every connection that has not finished closing (for the service's own end and for inspection).
  std::vector<std::weak_ptr<VpnConnection>> open;

  AsyncLock proxyLock;  // backup, apply and restore never interleave (one system proxy per user)
  UsageQueue usage;
  std::unique_ptr<ConnectionWatch> watch;
};

}  // namespace vedovozi
