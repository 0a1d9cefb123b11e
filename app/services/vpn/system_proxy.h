// The per-user system proxy: remembered before a connect changes it, pointed at the core's HTTP
// inbound while connected, and put back afterwards. Windows: the reg console program and WinINet;
// Linux: GNOME's gsettings when it is there.
//
// SystemProxy is the one object that touches the setting (one per engine, shared by its
// connections): reading, applying and writing back values, and the crash record that lets the next
// start put the user's values back after a run that died while connected. A connection holds a
// ProxyLease: the user's values as it found them and whether it applied its own; closing the
// lease puts them back.
#pragma once

#include "app/services/vpn/async_lock.h"
#include "app/services/vpn/process_identity.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vedovozi {

class Preferences;
class ProcessRunner;

// How the per-user system proxy is reached.
enum class SystemProxyKind {
  automatic,  // reg + WinINet on Windows, gsettings on Linux when it exists
  reg,        // the reg console program found on PATH (Windows; tests use a fake reg)
  gsettings,  // GNOME org.gnome.system.proxy through the gsettings program
  none,       // no system proxy control: a log line, and applications use 127.0.0.1:10809 themselves
};

// The preference that records a proxy applied by this program, so that a run that dies while
// connected can be repaired at the next start.
inline constexpr const char* kProxyRecordKey = "vpn_proxy_restore";

// gsettings values as gsettings prints them (GVariant text), written back verbatim.
struct GsettingsBackup {
  QString mode;
  QString host;
  QString port;
};

inline constexpr const char* kGsettingsProxySchema = "org.gnome.system.proxy";
inline constexpr const char* kGsettingsHttpSchema = "org.gnome.system.proxy.http";

// The user's own proxy values (never this program's local address).
struct ProxyValues {
  SystemProxyKind kind = SystemProxyKind::none;
  bool enabled = false;              // reg: ProxyEnable
  std::optional<QString> server;     // reg: ProxyServer (none when the value is absent)
  GsettingsBackup gsettings;         // gsettings: mode, http host and port
  // The same setting as the kind reads it (reg: on/off and server; gsettings: the three values).
  bool operator==(const ProxyValues& other) const;
};

// A crash record as it was written.
struct ProxyRecord {
  qint64 pid = 0;
  ProcessIdentity owner;  // the process that wrote it (start time and executable 0/empty when unknown)
  ProxyValues values;
  std::optional<ProcessIdentity> core;  // the core it had started
};

class SystemProxy {
 public:
  // `configured` automatic: reg on Windows, gsettings on Linux when the program exists.
  SystemProxy(std::shared_ptr<ProcessRunner> runner, std::shared_ptr<Preferences> preferences,
              SystemProxyKind configured);

  static QStringList regPath();
  SystemProxyKind kind() const;
  // Backup, apply and restore never interleave (one system proxy per user).
  AsyncLock& lock() { return *_lock; }

  // The user's values as they are now; this program's own address reads as "no proxy". A setting
  // that cannot be read gives kind none (and a log line). The caller holds the lock.
  QCoro::Task<ProxyValues> read();
  // The setting exactly as it reads now (our own address included); nothing when it cannot be read.
  QCoro::Task<std::optional<ProxyValues>> readCurrent();
  // Points the proxy at 127.0.0.1:10809. `afterEach` runs after every program call and may throw
  // to stop. Throws when a program could not be started.
  QCoro::Task<void> apply(SystemProxyKind kind, std::function<void()> afterEach);
  // Writes the values back; false when the first program could not be started.
  QCoro::Task<bool> write(ProxyValues values);
  static void refreshWininet();

  // The crash record: who wrote it (this process), the core it started, the user's values.
  void writeRecord(const ProxyValues& values, qint64 corePid);
  void dropRecord();
  // The stored record, if any; one that does not read is dropped with a log line.
  std::optional<ProxyRecord> storedRecord();
  // Replaces this program's own address in `values` by "no proxy"; true (and a log line naming
  // `where`) when it did.
  static bool forgetOwnAddress(ProxyValues& values, const QString& where);

 private:
  std::shared_ptr<ProcessRunner> _runner;
  std::shared_ptr<Preferences> _prefs;
  SystemProxyKind _configured;
  std::unique_ptr<AsyncLock> _lock;
};

// One connection's hold on the system proxy: the user's values as it found them, and whether it
// pointed the proxy at its core. restore() puts the values back only if it did.
class ProxyLease {
 public:
  explicit ProxyLease(std::shared_ptr<SystemProxy> proxy) : _proxy(std::move(proxy)) {}

  bool taken = false;    // the backup has been read (or handed over)
  ProxyValues values;    // the user's values
  bool applied = false;  // this connection changed the setting: the restore has something to undo

  // A reconnection's attempt may take over values that a lost connection held (the proxy already
  // points at the local ports); a lost connection's restore may hand them over instead of writing
  // them back. Both return true when they did.
  std::function<bool(ProxyLease&)> inheritHeld;
  std::function<bool(ProxyLease&)> keepHeld;

  // Reads the user's values and takes the crash record (naming the core `corePid`).
  QCoro::Task<void> backup(qint64 corePid = 0);
  // `check` runs once the lock is held and after every program call; it throws to stop.
  QCoro::Task<void> apply(qint64 corePid, std::function<void()> check);
  QCoro::Task<void> restore();
  // The engine is going away: steps under way stop at their next wait.
  void abandon() { _abandoned = true; }

 private:
  std::shared_ptr<SystemProxy> _proxy;
  bool _abandoned = false;
  bool _recorded = false;  // it wrote the crash record
};

// True when a process with this id is still running.
bool processAlive(qint64 pid);

}  // namespace vedovozi
