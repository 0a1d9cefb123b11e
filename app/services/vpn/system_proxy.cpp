#include "app/services/vpn/system_proxy.h"

#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/vpn/core_launcher.h"
#include "app/services/vpn/process_identity.h"
#include "app/services/vpn/vpn_private.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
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
  args += VpnService::_regPath();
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
  args += VpnService::_regPath();
  return args;
}

void parseRegQuery(const QString& out, bool& enabled, std::optional<QString>& server) {
  // Within one line (blanks and tabs only): an empty value's line ends right after its type column,
  // and a pattern that crossed the line end would take the next value's first word as the server.
  static const QRegularExpression enabledRe(QStringLiteral("ProxyEnable[ \\t]+REG_DWORD[ \\t]+0x1"));
  static const QRegularExpression serverRe(QStringLiteral("ProxyServer[ \\t]+REG_SZ[ \\t]*([^\\s]*)"));
  enabled = enabledRe.match(out).hasMatch();
  const QRegularExpressionMatch m = serverRe.match(out);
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

// Our own address is never the user's value: a backup (or a crash record) that holds it means "no
// proxy". Returns true when anything was replaced.
bool forgetOwnAddress(SystemProxyKind kind, bool& enabled, std::optional<QString>& server,
                      GsettingsBackup& gsettings) {
  if (kind == SystemProxyKind::reg && server && isOwnServer(*server)) {
    enabled = false;
    server.reset();
    return true;
  }
  if (kind == SystemProxyKind::gsettings && isOwnHost(gsettings.host) && isOwnPort(gsettings.port)) {
    gsettings.host = QStringLiteral("''");
    gsettings.port = QStringLiteral("0");
    if (gsettings.mode == QLatin1String("'manual'")) gsettings.mode = QStringLiteral("'none'");
    return true;
  }
  return false;
}

void logOwnAddress(const QString& where) {
  VpnLog::warn(where + QStringLiteral(" points at this program's own 127.0.0.1:10809 (left by a run that "
                                      "ended while connected) — it is not kept; \"no proxy\" is put back"));
}

void logNoControl(const QString& why) {
  VpnLog::log(
      QStringLiteral("linux: ") + why +
      QStringLiteral(" — the system proxy is left alone; applications must use the proxy 127.0.0.1:10809 "
                     "(HTTP) or 127.0.0.1:10808 (SOCKS) themselves"));
}

}  // namespace

bool processAlive(qint64 pid) {
  if (pid <= 0) return false;
#ifdef _WIN32
  return winapi::processAlive(pid);
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

QStringList VpnService::_regPath() {
  return {QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings")};
}

SystemProxyKind VpnService::_proxyKind() const {
  if (_options.systemProxy != SystemProxyKind::automatic) return _options.systemProxy;
#ifdef _WIN32
  return SystemProxyKind::reg;
#else
  return QStandardPaths::findExecutable(kGsettings).isEmpty() ? SystemProxyKind::none
                                                              : SystemProxyKind::gsettings;
#endif
}

QCoro::Task<void> VpnService::_backupSystemProxy() {
  co_await _backupSystemProxy(_connection());
}

QCoro::Task<void> VpnService::_applySystemProxy() {
  co_await _applySystemProxy(_connection());
}

QCoro::Task<void> VpnService::_restoreSystemProxy() {
  co_await _restoreSystemProxy(_connection());
}

QCoro::Task<void> VpnService::_backupSystemProxy(Connection c) {
  QPointer<VpnService> self(this);
  auto guard = co_await _d->proxyLock.acquire();
  if (!self) co_return;
  ProcessRunner& runner = *_options.processRunner;
  const SystemProxyKind kind = _proxyKind();
  VpnConnection::Proxy& proxy = c->proxy;
  proxy.kind = kind;

  if (kind == SystemProxyKind::reg) {
    try {
      const ProcessResult r = co_await runner.run(kReg, regQuery());
      if (!self) co_return;
      if (!r.started) throw AppException(QStringLiteral("reg could not be started"));
      parseRegQuery(QString::fromLocal8Bit(r.standardOutput), proxy.enabled, proxy.server);
    } catch (...) {
      if (!self) co_return;
      proxy.enabled = false;
      proxy.server.reset();
    }
  } else if (kind == SystemProxyKind::gsettings) {
    GsettingsBackup saved;
    bool ok = true;
    const std::vector<QString*> fields{&saved.mode, &saved.host, &saved.port};
    const std::vector<QStringList> queries{gsettingsGet(kGsettingsProxySchema, "mode"),
                                           gsettingsGet(kGsettingsHttpSchema, "host"),
                                           gsettingsGet(kGsettingsHttpSchema, "port")};
    for (int i = 0; i < 3 && ok; ++i) {
      const ProcessResult r = co_await runner.run(kGsettings, queries[i]);
      if (!self) co_return;
      ok = r.started && r.exitCode == 0;
      *fields[i] = QString::fromUtf8(r.standardOutput).trimmed();
    }
    if (ok && !saved.mode.isEmpty()) {
      proxy.gsettings = saved;
    } else {
      proxy.kind = SystemProxyKind::none;
      logNoControl(QStringLiteral("gsettings cannot read org.gnome.system.proxy"));
    }
  } else {
    logNoControl(QStringLiteral("no system proxy control on this desktop"));
  }
  if (forgetOwnAddress(proxy.kind, proxy.enabled, proxy.server, proxy.gsettings))
    logOwnAddress(QStringLiteral("backup: the system proxy"));
  proxy.taken = true;
}

void VpnService::_writeProxyRecord(const VpnConnection& c) {
  // Written before anything changes, so that a run that dies while connected is repaired at next start.
  Json record = Json::object();
  // Who wrote it: an id alone may name an unrelated process by the next start.
  const ProcessIdentity owner = thisProcess();
  record["pid"] = owner.pid;
  record["pid_start"] = owner.startTime;
  record["exe"] = owner.executable.toStdString();
  // The core, so that the next start can end it should it outlive this process.
  if (c.process && c.process->processId() > 0) {
    if (const auto core = identifyProcess(c.process->processId())) {
      record["core_pid"] = core->pid;
      record["core_start"] = core->startTime;
      record["core_exe"] = core->executable.toStdString();
    }
  }
  record["kind"] = kindName(c.proxy.kind).toStdString();
  if (c.proxy.kind == SystemProxyKind::reg) {
    record["proxy_enable"] = c.proxy.enabled;
    record["proxy_server"] = c.proxy.server ? Json(c.proxy.server->toStdString()) : Json();
  } else {
    record["mode"] = c.proxy.gsettings.mode.toStdString();
    record["host"] = c.proxy.gsettings.host.toStdString();
    record["port"] = c.proxy.gsettings.port.toStdString();
  }
  try {
    _options.preferences->setString(QString::fromLatin1(kProxyRecordKey),
                                    QString::fromStdString(record.dump()));
  } catch (const std::exception& e) {
    VpnLog::warn(QStringLiteral("windows: could not record the proxy change for crash recovery: ") +
                 errorText(e));
  }
}

void VpnService::_dropProxyRecord() {
  try {
    _options.preferences->remove(QString::fromLatin1(kProxyRecordKey));
  } catch (...) {
  }
}

QCoro::Task<void> VpnService::_applySystemProxy(Connection c) {
  QPointer<VpnService> self(this);
  auto guard = co_await _d->proxyLock.acquire();
  if (!self) co_return;
  // A connection that is already being released (its core ended, a disconnect came) must not point
  // the proxy at a core that is gone: its restore has run, or will find nothing applied.
  if (c->closeStarted()) {
    c->checkpoint();
    throw ConnectOvertaken();
  }
  ProcessRunner& runner = *_options.processRunner;
  auto mustStart = [](const ProcessResult& r, const QString& program) {
    if (!r.started)
      throw AppException(program + QStringLiteral(" could not be started to set the system proxy."));
  };
  if (c->proxy.kind == SystemProxyKind::reg) {
    _writeProxyRecord(*c);
    // From the first write on, the restore has something of ours to undo.
    c->proxy.applied = true;
    mustStart(co_await runner.run(kReg, regAdd(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"),
                                               QStringLiteral("1"))),
              kReg);
    if (!self) co_return;
    mustStart(
        co_await runner.run(kReg, regAdd(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), kCoreHttp)),
        kReg);
    if (!self) co_return;
    _refreshWininet();
  } else if (c->proxy.kind == SystemProxyKind::gsettings) {
    _writeProxyRecord(*c);
    c->proxy.applied = true;
    mustStart(co_await runner.run(kGsettings,
                                  gsettingsSet(kGsettingsHttpSchema, "host", QStringLiteral("'127.0.0.1'"))),
              kGsettings);
    if (!self) co_return;
    mustStart(
        co_await runner.run(kGsettings, gsettingsSet(kGsettingsHttpSchema, "port", QStringLiteral("10809"))),
        kGsettings);
    if (!self) co_return;
    mustStart(co_await runner.run(kGsettings,
                                  gsettingsSet(kGsettingsProxySchema, "mode", QStringLiteral("'manual'"))),
              kGsettings);
  }
}

QCoro::Task<void> VpnService::_restoreSystemProxy(Connection c) {
  QPointer<VpnService> self(this);
  auto guard = co_await _d->proxyLock.acquire();
  if (!self) co_return;
  // Only what this connection applied is put back: the backup is lossy (the server text ends at its
  // first blank), so rewriting values we never changed would damage the user's own.
  if (!c->proxy.applied) co_return;
  try {
    const bool done =
        co_await _restoreProxyValues(c->proxy.kind, c->proxy.enabled, c->proxy.server, c->proxy.gsettings);
    if (self && done) _dropProxyRecord();
  } catch (...) {
  }
}

QCoro::Task<bool> VpnService::_restoreProxyValues(SystemProxyKind kind, bool enabled,
                                                  std::optional<QString> server, GsettingsBackup gsettings) {
  QPointer<VpnService> self(this);
  std::shared_ptr<ProcessRunner> runner = _options.processRunner;
  if (kind == SystemProxyKind::reg) {
    if (enabled && server) {
      // ProxyEnable stays 1, as the user had it.
      const ProcessResult r = co_await runner->run(
          kReg, regAdd(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), *server));
      if (!r.started) co_return false;
    } else {
      const ProcessResult r = co_await runner->run(
          kReg, regAdd(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0")));
      if (!r.started) co_return false;
      // The user's own server text goes back too (or its absence), so nothing of ours stays behind.
      if (server) {
        co_await runner->run(kReg, regAdd(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), *server));
      } else {
        QStringList del{QStringLiteral("delete")};
        del += _regPath();
        del += {QStringLiteral("/v"), QStringLiteral("ProxyServer"), QStringLiteral("/f")};
        co_await runner->run(kReg, del);
      }
    }
    if (self) _refreshWininet();
    co_return true;
  }
  if (kind == SystemProxyKind::gsettings) {
    const ProcessResult r =
        co_await runner->run(kGsettings, gsettingsSet(kGsettingsHttpSchema, "host", gsettings.host));
    if (!r.started) co_return false;
    co_await runner->run(kGsettings, gsettingsSet(kGsettingsHttpSchema, "port", gsettings.port));
    co_await runner->run(kGsettings, gsettingsSet(kGsettingsProxySchema, "mode", gsettings.mode));
    co_return true;
  }
  co_return true;
}

void VpnService::_refreshWininet() {
#ifdef _WIN32
  // Options 39 (settings changed) and 37 (refresh); the result is not needed.
  winapi::refreshInternetSettings();
#endif
}

namespace {

// A crash record as it was written; nothing when any field is missing or of the wrong type.
struct ProxyRecord {
  qint64 pid = 0;
  ProcessIdentity owner;  // the process that wrote it (start time and executable 0/empty when unknown)
  SystemProxyKind kind = SystemProxyKind::none;
  bool enabled = false;
  std::optional<QString> server;
  GsettingsBackup gsettings;
  std::optional<ProcessIdentity> core;  // the core it had started
};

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
    out.kind = SystemProxyKind::reg;
    const Json* enabled = field("proxy_enable");
    const Json* server = field("proxy_server");
    if (!enabled || !enabled->is_boolean() || !server || !(server->is_string() || server->is_null())) {
      why = QStringLiteral("reg values missing");
      return std::nullopt;
    }
    out.enabled = enabled->get<bool>();
    if (server->is_string()) out.server = QString::fromStdString(server->get<std::string>());
  } else if (kind == QLatin1String("gsettings")) {
    out.kind = SystemProxyKind::gsettings;
    const auto mode = stringField("mode");
    const auto host = stringField("host");
    const auto port = stringField("port");
    if (!mode || mode->isEmpty() || !host || !port) {
      why = QStringLiteral("gsettings values missing");
      return std::nullopt;
    }
    out.gsettings = {*mode, *host, *port};
  } else if (kind == QLatin1String("none")) {
    out.kind = SystemProxyKind::none;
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

QCoro::Task<void> VpnService::recoverFromCrash() {
  if (isConnected()) co_return;
  QPointer<VpnService> self(this);
  const QString key = QString::fromLatin1(kProxyRecordKey);
  // Nothing stored may stop the program from starting: whatever fails here is logged, and the rest
  // of the start-up goes on.
  try {
    std::optional<QString> text;
    try {
      text = _options.preferences->getString(key);
    } catch (...) {
    }
    std::optional<ProxyRecord> record;
    if (text) {
      QString why;
      record = readProxyRecord(*text, why);
      if (!record) {
        VpnLog::warn(QStringLiteral("recover: unreadable system proxy record dropped (") + why +
                     QLatin1Char(')'));
        _dropProxyRecord();
      }
    }
    if (record && record->pid != QCoreApplication::applicationPid() && isRunning(record->owner)) {
      VpnLog::log(
          QStringLiteral("recover: the system proxy belongs to a running instance (pid %1) — left alone")
              .arg(record->pid));
      co_return;
    }
    // Before anything binds the core's ports again.
    _endLeftOverCores(record ? record->core : std::nullopt);
    if (record) {
      ProxyRecord saved = *record;
      if (forgetOwnAddress(saved.kind, saved.enabled, saved.server, saved.gsettings))
        logOwnAddress(QStringLiteral("recover: the saved system proxy"));
      bool done = false;
      try {
        done = co_await _restoreProxyValues(saved.kind, saved.enabled, saved.server, saved.gsettings);
      } catch (...) {
      }
      if (!self) co_return;
      if (done) {
        _dropProxyRecord();
        VpnLog::log(
            QStringLiteral("recover: restored the system proxy left applied by an earlier run (pid %1)")
                .arg(saved.pid));
      } else {
        VpnLog::warn(QStringLiteral(
                         "recover: could not restore the system proxy left applied by an earlier run (pid %1)")
                         .arg(saved.pid));
      }
    }
  } catch (const std::exception& e) {
    if (!self) co_return;
    VpnLog::warn(QStringLiteral("recover: the system proxy record could not be handled: ") + errorText(e));
    _dropProxyRecord();
  } catch (...) {
    if (!self) co_return;
    _dropProxyRecord();
  }
  if (!self) co_return;
  _removeStaleConfigFiles();
}

void VpnService::_endLeftOverCores(const std::optional<ProcessIdentity>& recorded) {
  QList<qint64> cores = leftOverCores(_tempDir());
  // The core a crash record names (Windows has no other way to find it), only if it is still that
  // very process.
  if (recorded && isRunning(*recorded) && !cores.contains(recorded->pid)) {
    bool held = false;
    for (const auto& weak : _d->open)
      if (auto c = weak.lock(); c && c->process && c->process->processId() == recorded->pid) held = true;
    if (!held) cores.append(recorded->pid);
  }
  for (qint64 pid : cores) {
    const bool ended = killProcess(pid, std::chrono::seconds(3));
    if (ended)
      VpnLog::log(QStringLiteral("recover: ended the core left running by an earlier run (pid %1)").arg(pid));
    else
      VpnLog::warn(QStringLiteral("recover: could not end the core left running by an earlier run (pid %1)").arg(pid));
  }
}

void VpnService::_removeStaleConfigFiles() {
  const QDir temp(_tempDir());
  int removed = 0;
  for (const QString& name :
       temp.entryList({QStringLiteral("vedovozi_xray_*")}, QDir::Files | QDir::Hidden)) {
    const QString path = temp.filePath(name);
    bool held = false;
    for (const auto& weak : _d->open)
      if (auto c = weak.lock(); c && c->configFile == path) held = true;
    if (held) continue;
    if (QFile::remove(path)) ++removed;
  }
  if (removed > 0)
    VpnLog::log(QStringLiteral("recover: deleted %1 stale core configuration file(s) in %2")
                    .arg(removed)
                    .arg(QDir::toNativeSeparators(temp.path())));
}

}  // namespace vedovozi
