#include "app/services/vpn/system_proxy.h"

#include "app/errors.h"
#include "app/models.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/vpn/process_identity.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QRegularExpression>
#include <QStandardPaths>

#ifdef _WIN32
#include "app/platform/win32/winapi.h"
#else
#include <sys/types.h>
#include <cerrno>
#include <csignal>
#endif

namespace vedovozi {

namespace {

const QString kReg = QStringLiteral("reg");
const QString kGsettings = QStringLiteral("gsettings");
const QString kCoreHttp = QStringLiteral("127.0.0.1:10809");

QStringList regAdd(const QString& name, const QString& type, const QString& data) {
  QStringList args{QStringLiteral("add")};
  args += SystemProxy::regPath();
  args += {QStringLiteral("/v"), name, QStringLiteral("/t"), type,
           QStringLiteral("/d"), data, QStringLiteral("/f")};
  return args;
}

QStringList gsettingsGet(const char* schema, const char* key) {
  return {QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)};
}

QStringList gsettingsSet(const char* schema, const char* key, const QString& value) {
  return {QStringLiteral("set"), QString::fromLatin1(schema), QString::fromLatin1(key), value};
}

// These names go into the stored record, and recoverFromCrash() compares against the same
// literals, so both places must change together.
QString kindName(SystemProxyKind kind) {
  switch (kind) {
    case SystemProxyKind::reg:
      return QStringLiteral("reg");
    case SystemProxyKind::gsettings:
      return QStringLiteral("gsettings");
    default:
      return QStringLiteral("none");
  }
}

QStringList regQuery() {
  QStringList args{QStringLiteral("query")};
  args += SystemProxy::regPath();
  return args;
}

void parseRegQuery(const QString& out, bool& enabled, std::optional<QString>& server) {
  // Within one line (blanks and tabs only): an empty value's line ends right after its type column,
  // and a pattern that crossed the line end would take the next value's first word as the server.
  static const QRegularExpression enabledRe(QStringLiteral("ProxyEnable[ \\t]+REG_DWORD[ \\t]+0x1"));
  static const QRegularExpression serverRe(QStringLiteral("ProxyServer[ \\t]+REG_SZ[ \\t]*([^\\s]*)"));
  enabled = enabledRe.match(out).hasMatch();
  const QRegularExpressionMatch m = serverRe.match(out);
  // "ProxyServer  REG_SZ  host:80" gives "host:80", an empty value gives an empty string, and a
  // missing one gives nullopt. The restore tells the last two apart: it writes the empty text back
  // but deletes a value that was not there.
  server = m.hasMatch() ? std::optional<QString>(m.captured(1)) : std::nullopt;
}

bool isOwnHost(QString host) {
  host = host.trimmed();
  if (host.size() >= 2 && host.startsWith(QLatin1Char('\'')) && host.endsWith(QLatin1Char('\'')))
    host = host.mid(1, host.size() - 2);
  return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
         host == QLatin1String("[::1]") || host == QLatin1String("::1");
}

bool isOwnPort(const QString& port) {
  const QString p = port.trimmed();
  return p == QString::number(kHttpPort) || p == QString::number(kSocksPort);
}

// True when a WinINet server text names only this program's own inbounds ("127.0.0.1:10809",
// "http=127.0.0.1:10809;https=127.0.0.1:10809"): what a run that died while connected left behind.
bool isOwnServer(const QString& server) {
  const QStringList entries = server.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  if (entries.isEmpty()) return false;
  for (QString entry : entries) {
    if (const int eq = entry.indexOf(QLatin1Char('=')); eq >= 0) entry = entry.mid(eq + 1);
    const int colon = entry.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || !isOwnHost(entry.left(colon)) || !isOwnPort(entry.mid(colon + 1))) return false;
  }
  return true;
}

void logNoControl(const QString& why) {
  VpnLog::log(
      QStringLiteral("linux: ") + why +
      QStringLiteral(" — the system proxy is left alone; applications must use the proxy 127.0.0.1:10809 "
                     "(HTTP) or 127.0.0.1:10808 (SOCKS) themselves"));
}

}  // namespace

bool processAlive(qint64 pid) {
  // To kill(), zero and negative numbers mean process groups, so they must not reach the test
  // below.
  if (pid <= 0) return false;
#ifdef _WIN32
  return winapi::processAlive(pid);
#else
  // Signal 0 delivers nothing and only checks for existence. EPERM means that the process exists
  // but may not be signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

// ---- SystemProxy ----

SystemProxy::SystemProxy(std::shared_ptr<ProcessRunner> runner, std::shared_ptr<Preferences> preferences,
                         SystemProxyKind configured)
    : _runner(std::move(runner)),
      _prefs(std::move(preferences)),
      _configured(configured),
      _lock(std::make_unique<AsyncLock>()) {}

QStringList SystemProxy::regPath() {
  return {QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings")};
}

SystemProxyKind SystemProxy::kind() const {
  if (_configured != SystemProxyKind::automatic) return _configured;
#ifdef _WIN32
  return SystemProxyKind::reg;
#else
  return QStandardPaths::findExecutable(kGsettings).isEmpty() ? SystemProxyKind::none
                                                              : SystemProxyKind::gsettings;
#endif
}

bool SystemProxy::forgetOwnAddress(ProxyValues& v, const QString& where) {
  // Our own address is never the user's value: a backup (or a crash record) that holds it means
  // "no proxy".
  bool replaced = false;
  if (v.kind == SystemProxyKind::reg && v.server && isOwnServer(*v.server)) {
    v.enabled = false;
    v.server.reset();
    replaced = true;
  } else if (v.kind == SystemProxyKind::gsettings && isOwnHost(v.gsettings.host) && isOwnPort(v.gsettings.port)) {
    v.gsettings.host = QStringLiteral("''");
    v.gsettings.port = QStringLiteral("0");
    if (v.gsettings.mode == QLatin1String("'manual'")) v.gsettings.mode = QStringLiteral("'none'");
    replaced = true;
  }
  if (replaced)
    VpnLog::warn(where + QStringLiteral(" points at this program's own 127.0.0.1:10809 (left by a run that "
                                        "ended while connected) — it is not kept; \"no proxy\" is put back"));
  return replaced;
}

QCoro::Task<ProxyValues> SystemProxy::read() {
  std::optional<ProxyValues> current = co_await readCurrent();
  ProxyValues v;
  if (current) {
    v = *current;
  } else if (kind() == SystemProxyKind::reg) {
    v.kind = SystemProxyKind::reg;  // unreadable: taken as off, without a server
  } else if (kind() == SystemProxyKind::gsettings) {
    logNoControl(QStringLiteral("gsettings cannot read org.gnome.system.proxy"));
  } else {
    logNoControl(QStringLiteral("no system proxy control on this desktop"));
  }
  forgetOwnAddress(v, QStringLiteral("backup: the system proxy"));
  co_return v;
}

QCoro::Task<std::optional<ProxyValues>> SystemProxy::readCurrent() {
  std::shared_ptr<ProcessRunner> runner = _runner;
  ProxyValues v;
  v.kind = kind();
  if (v.kind == SystemProxyKind::reg) {
    try {
      const ProcessResult r = co_await runner->run(kReg, regQuery());
      if (!r.started) co_return std::nullopt;
      parseRegQuery(QString::fromLocal8Bit(r.standardOutput), v.enabled, v.server);
      co_return v;
    } catch (...) {
      co_return std::nullopt;
    }
  }
  if (v.kind == SystemProxyKind::gsettings) {
    GsettingsBackup saved;
    bool ok = true;
    const std::vector<QString*> fields{&saved.mode, &saved.host, &saved.port};
    const std::vector<QStringList> queries{gsettingsGet(kGsettingsProxySchema, "mode"),
                                           gsettingsGet(kGsettingsHttpSchema, "host"),
                                           gsettingsGet(kGsettingsHttpSchema, "port")};
    for (int i = 0; i < 3 && ok; ++i) {
      const ProcessResult r = co_await runner->run(kGsettings, queries[i]);
      ok = r.started && r.exitCode == 0;
      *fields[i] = QString::fromUtf8(r.standardOutput).trimmed();
    }
    if (!ok || saved.mode.isEmpty()) co_return std::nullopt;
    v.gsettings = saved;
    co_return v;
  }
  co_return std::nullopt;
}

bool ProxyValues::operator==(const ProxyValues& o) const {
  if (kind != o.kind) return false;
  if (kind == SystemProxyKind::reg) return enabled == o.enabled && server == o.server;
  if (kind == SystemProxyKind::gsettings)
    return gsettings.mode == o.gsettings.mode && gsettings.host == o.gsettings.host &&
           gsettings.port == o.gsettings.port;
  return true;
}

QCoro::Task<void> SystemProxy::apply(SystemProxyKind kind, std::function<void()> afterEach) {
  std::shared_ptr<ProcessRunner> runner = _runner;
  auto mustStart = [](const ProcessResult& r, const QString& program) {
    if (!r.started)
      throw AppException(program + QStringLiteral(" could not be started to set the system proxy."));
  };
  if (kind == SystemProxyKind::reg) {
    // The two values at once: they are independent, reg changes one value atomically, and nothing
    // reads them before both are written (WinINet is told afterwards).
    QCoro::Task<ProcessResult> enable = runner->run(
        kReg, regAdd(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1")));
    QCoro::Task<ProcessResult> server =
        runner->run(kReg, regAdd(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), kCoreHttp));
    const ProcessResult enabled = co_await std::move(enable);
    const ProcessResult served = co_await std::move(server);
    mustStart(enabled, kReg);
    mustStart(served, kReg);
    afterEach();
    refreshWininet();
  } else if (kind == SystemProxyKind::gsettings) {
    mustStart(co_await runner->run(kGsettings,
                                   gsettingsSet(kGsettingsHttpSchema, "host", QStringLiteral("'127.0.0.1'"))),
              kGsettings);
    afterEach();
    mustStart(
        co_await runner->run(kGsettings, gsettingsSet(kGsettingsHttpSchema, "port", QStringLiteral("10809"))),
        kGsettings);
    afterEach();
    mustStart(co_await runner->run(kGsettings,
                                   gsettingsSet(kGsettingsProxySchema, "mode", QStringLiteral("'manual'"))),
              kGsettings);
    afterEach();
  }
}

QCoro::Task<bool> SystemProxy::write(ProxyValues v) {
  std::shared_ptr<ProcessRunner> runner = _runner;
  if (v.kind == SystemProxyKind::reg) {
    if (v.enabled && v.server) {
      // ProxyEnable stays 1, as the user had it.
      const ProcessResult r = co_await runner->run(
          kReg, regAdd(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), *v.server));
      if (!r.started) co_return false;
    } else {
      const ProcessResult r = co_await runner->run(
          kReg, regAdd(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0")));
      if (!r.started) co_return false;
      // The user's own server text goes back too (or its absence), so nothing of ours stays behind.
      if (v.server) {
        co_await runner->run(kReg, regAdd(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), *v.server));
      } else {
        QStringList del{QStringLiteral("delete")};
        del += regPath();
        del += {QStringLiteral("/v"), QStringLiteral("ProxyServer"), QStringLiteral("/f")};
        co_await runner->run(kReg, del);
      }
    }
    refreshWininet();
    co_return true;
  }
  if (v.kind == SystemProxyKind::gsettings) {
    const ProcessResult r =
        co_await runner->run(kGsettings, gsettingsSet(kGsettingsHttpSchema, "host", v.gsettings.host));
    if (!r.started) co_return false;
    co_await runner->run(kGsettings, gsettingsSet(kGsettingsHttpSchema, "port", v.gsettings.port));
    co_await runner->run(kGsettings, gsettingsSet(kGsettingsProxySchema, "mode", v.gsettings.mode));
    // gsettings exits 0 even when dconf could not take the change (no session bus): only what reads
    // back counts as restored, so a restore that did not take keeps its record for the next start.
    const std::optional<ProxyValues> now = co_await readCurrent();
    if (!now || !(*now == v)) {
      VpnLog::warn(QStringLiteral("system proxy: gsettings did not take the restored values"));
      co_return false;
    }
    co_return true;
  }
  co_return true;
}

void SystemProxy::refreshWininet() {
#ifdef _WIN32
  // Options 39 (settings changed) and 37 (refresh); the result is not needed.
  winapi::refreshInternetSettings();
#endif
}

void SystemProxy::writeRecord(const ProxyValues& v, qint64 corePid) {
  // Written before anything changes, so that a run that dies while connected is repaired at next start.
  Json record = Json::object();
  // Who wrote it: an id alone may name an unrelated process by the next start.
  const ProcessIdentity owner = thisProcess();
  record["pid"] = owner.pid;
  record["pid_start"] = owner.startTime;
  record["exe"] = owner.executable.toStdString();
  // The core, so that the next start can end it should it outlive this process.
  if (corePid > 0) {
    if (const auto core = identifyProcess(corePid)) {
      record["core_pid"] = core->pid;
      record["core_start"] = core->startTime;
      record["core_exe"] = core->executable.toStdString();
    }
  }
  record["kind"] = kindName(v.kind).toStdString();
  if (v.kind == SystemProxyKind::reg) {
    record["proxy_enable"] = v.enabled;
    record["proxy_server"] = v.server ? Json(v.server->toStdString()) : Json();
  } else {
    record["mode"] = v.gsettings.mode.toStdString();
    record["host"] = v.gsettings.host.toStdString();
    record["port"] = v.gsettings.port.toStdString();
  }
  try {
    _prefs->setString(QString::fromLatin1(kProxyRecordKey), QString::fromStdString(record.dump()));
  } catch (const std::exception& e) {
    VpnLog::warn(QStringLiteral("windows: could not record the proxy change for crash recovery: ") +
                 errorText(e));
  }
}

void SystemProxy::dropRecord() {
  try {
    _prefs->remove(QString::fromLatin1(kProxyRecordKey));
  } catch (...) {
  }
}

namespace {

std::optional<ProxyRecord> readProxyRecord(const QString& text, QString& why) {
  const Json record = Json::parse(text.toStdString(), nullptr, false);
  if (!record.is_object()) {
    why = QStringLiteral("not a JSON object");
    return std::nullopt;
  }
  // Only ever through find(): operator[] of a const object with a missing key is undefined.
  auto field = [&](const char* key) -> const Json* {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  auto stringField = [&](const char* key) -> std::optional<QString> {
    const Json* v = field(key);
    if (!v || !v->is_string()) return std::nullopt;
    return QString::fromStdString(v->get<std::string>());
  };
  ProxyRecord out;
  const Json* pid = field("pid");
  if (!pid || !pid->is_number_integer() || pid->get<qint64>() <= 0) {
    why = QStringLiteral("no process id");
    return std::nullopt;
  }
  out.pid = pid->get<qint64>();
  // Records from before the start time was kept have none: their owner cannot be told from a
  // process that reuses its id, and counts as gone.
  const Json* start = field("pid_start");
  out.owner = ProcessIdentity{out.pid, start && start->is_number_integer() ? start->get<qint64>() : 0,
                              stringField("exe").value_or(QString())};
  const std::optional<QString> kind = stringField("kind");
  if (kind == QLatin1String("reg")) {
    out.values.kind = SystemProxyKind::reg;
    const Json* enabled = field("proxy_enable");
    const Json* server = field("proxy_server");
    if (!enabled || !enabled->is_boolean() || !server || !(server->is_string() || server->is_null())) {
      why = QStringLiteral("reg values missing");
      return std::nullopt;
    }
    out.values.enabled = enabled->get<bool>();
    if (server->is_string()) out.values.server = QString::fromStdString(server->get<std::string>());
  } else if (kind == QLatin1String("gsettings")) {
    out.values.kind = SystemProxyKind::gsettings;
    const auto mode = stringField("mode");
    const auto host = stringField("host");
    const auto port = stringField("port");
    if (!mode || mode->isEmpty() || !host || !port) {
      why = QStringLiteral("gsettings values missing");
      return std::nullopt;
    }
    out.values.gsettings = {*mode, *host, *port};
  } else if (kind == QLatin1String("none")) {
    out.values.kind = SystemProxyKind::none;
  } else {
    why = QStringLiteral("unknown proxy backend");
    return std::nullopt;
  }
  // Optional: records from before cores were recorded have none.
  const Json* corePid = field("core_pid");
  const Json* coreStart = field("core_start");
  if (corePid && corePid->is_number_integer() && coreStart && coreStart->is_number_integer())
    out.core = ProcessIdentity{corePid->get<qint64>(), coreStart->get<qint64>(),
                               stringField("core_exe").value_or(QString())};
  return out;
}

}  // namespace

std::optional<ProxyRecord> SystemProxy::storedRecord() {
  std::optional<QString> text;
  try {
    text = _prefs->getString(QString::fromLatin1(kProxyRecordKey));
  } catch (...) {
  }
  if (!text) return std::nullopt;
  QString why;
  std::optional<ProxyRecord> record = readProxyRecord(*text, why);
  if (!record) {
    VpnLog::warn(QStringLiteral("recover: unreadable system proxy record dropped (") + why + QLatin1Char(')'));
    dropRecord();
  }
  return record;
}

// ---- ProxyLease ----

QCoro::Task<void> ProxyLease::backup(qint64 corePid) {
  std::shared_ptr<SystemProxy> proxy = _proxy;
  auto guard = co_await proxy->lock().acquire();
  if (_abandoned) co_return;
  // Reconnecting with traffic blocked: the user's values were taken by the lost connection.
  if (!(inheritHeld && inheritHeld(*this))) {
    ProxyValues v = co_await proxy->read();
    if (_abandoned) co_return;
    values = std::move(v);
    taken = true;
  }
  // The crash record now, while the core starts, rather than on the apply's path: a crash before
  // the apply leaves a record of values that are still the user's own, and the next start finds
  // them unchanged and writes nothing (SystemProxy::recover). Under the lock, so an earlier
  // connection's restore (always ahead in the queue) cannot drop it afterwards.
  if (values.kind == SystemProxyKind::reg || values.kind == SystemProxyKind::gsettings) {
    proxy->writeRecord(values, corePid);
    _recorded = true;
  }
}

QCoro::Task<void> ProxyLease::apply(qint64 corePid, std::function<void()> check) {
  std::shared_ptr<SystemProxy> proxy = _proxy;
  auto guard = co_await proxy->lock().acquire();
  if (_abandoned) co_return;
  check();
  if (values.kind != SystemProxyKind::reg && values.kind != SystemProxyKind::gsettings) co_return;
  // Taken during the start-up wait; a lease used on its own takes it here.
  if (!_recorded) {
    proxy->writeRecord(values, corePid);
    _recorded = true;
  }
  // From the first write on, the restore has something of ours to undo.
  applied = true;
  co_await proxy->apply(values.kind, [&] {
    // The engine went away: nothing more is written (the crash record repairs it at next start).
    if (_abandoned) throw AppException(QStringLiteral("The VPN service is gone."));
  });
}

QCoro::Task<void> ProxyLease::restore() {
  std::shared_ptr<SystemProxy> proxy = _proxy;
  auto guard = co_await proxy->lock().acquire();
  if (_abandoned) co_return;
  // A lost connection with traffic blocked: the proxy stays on the local ports, the watch holds the
  // user's values until a disconnect.
  if (keepHeld && keepHeld(*this)) co_return;
  // Only what this connection applied is put back: the backup is lossy (the server text ends at its
  // first blank), so rewriting values we never changed would damage the user's own. Its record
  // goes all the same.
  if (!applied) {
    if (_recorded && !_abandoned) proxy->dropRecord();
    _recorded = false;
    co_return;
  }
  try {
    const bool done = co_await proxy->write(values);
    if (!_abandoned && done) proxy->dropRecord();
  } catch (...) {
  }
}

}  // namespace vedovozi
