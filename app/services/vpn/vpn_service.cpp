#include "app/services/vpn/vpn_service.h"

#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/api_service.h"
#include "app/services/session.h"
#include "app/services/vpn/connection_watch.h"
#include "app/services/vpn/process_identity.h"
#include "app/services/vpn/self_check.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/usage_meter.h"
#include "app/services/vpn/vpn_connection.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>

#include <vector>

namespace vedovozi {

namespace {

class ApiVpnBackend : public VpnBackend {
 public:
  QCoro::Task<void> registerDevice() override { co_await ApiService::instance().registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override {
    co_await ApiService::instance().reportUsage(up, down);
  }
  QString account() const override { return accountOf(ApiService::instance()); }
};

// A status that starts or ends a connection: clock and speeds at zero.
VpnStatus edgeStatus(VpnPhase phase, const QString& nodeName, std::optional<QString> error = std::nullopt) {
  VpnStatus s;
  s.phase = phase;
  s.nodeName = nodeName;
  s.error = std::move(error);
  return s;
}

}  // namespace

QString VpnBackend::accountOf(const ApiService& api) {
  // An account is its e-mail address at one backend: the same address on the development server is
  // another account. (The session keeps no user id; the backend lower-cases e-mail addresses.)
  const SessionStore& session = api.session();
  if (!session.hasToken() || !session.email || session.email->trimmed().isEmpty()) return QString();
  return api.apiBase() + QLatin1Char(' ') + session.email->trimmed().toLower();
}

std::shared_ptr<VpnBackend> VpnBackend::api() {
  static std::shared_ptr<VpnBackend> backend = std::make_shared<ApiVpnBackend>();
  return backend;
}

struct VpnService::Private {
  // The connection the status is about.
  std::shared_ptr<VpnConnection> current;
  // Every connection that has not finished closing (for the service's own end and for inspection).
  std::vector<std::weak_ptr<VpnConnection>> open;

  std::shared_ptr<SystemProxy> proxy;  // shared with the connections' leases
  std::shared_ptr<UsageQueue> usage;
  std::unique_ptr<ConnectionWatch> watch;
};

VpnService& VpnService::instance() {
  static VpnService service;
  return service;
}

VpnService::VpnService(VpnServiceOptions options, QObject* parent) : QObject(parent), _options(std::move(options)) {
  qRegisterMetaType<VpnStatus>();
  if (!_options.preferences) _options.preferences = Preferences::user();
  if (!_options.processRunner) _options.processRunner = ProcessRunner::system();
  if (!_options.backend) _options.backend = VpnBackend::api();
  if (!_options.clockMs) _options.clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  _d = std::make_unique<Private>();
  _d->proxy = std::make_shared<SystemProxy>(_options.processRunner, _options.preferences, _options.systemProxy);
  _d->usage = std::make_shared<UsageQueue>(_options.preferences, _options.backend);
  _d->watch = std::make_unique<ConnectionWatch>(*this);
}

VpnService::~VpnService() {
  // Late steps find their connection abandoned; the cores and files go with it. A proxy still
  // applied is put back by the crash record at the next start.
  for (const auto& weak : _d->open)
    if (auto c = weak.lock()) c->releaseNow();
}

ConnectionWatch& VpnService::watch() {
  return *_d->watch;
}

void VpnService::cancelReconnect() {
  _d->watch->cancelReconnect();
}

qint64 VpnService::_now() const {
  return _options.clockMs();
}

QString VpnService::_tempDir() const {
  return _options.tempDir.isEmpty() ? QDir::tempPath() : _options.tempDir;
}

const VpnStatus& VpnService::status() const {
  return _status;
}

bool VpnService::isConnected() const {
  return _status.phase != VpnPhase::disconnected;
}

const VpnService::Connection& VpnService::_current() const {
  return _d->current;
}

std::shared_ptr<SystemProxy> VpnService::systemProxy() const {
  return _d->proxy;
}

VpnService::Connection VpnService::_newConnection(VpnNode node) {
  auto c = std::make_shared<VpnConnection>(std::move(node), _options.backend->account(), _options, _d->proxy,
                                           _d->usage);
  std::erase_if(_d->open, [](const std::weak_ptr<VpnConnection>& w) {
    auto p = w.lock();
    return !p || p->phase() == ConnectionPhase::closed;
  });
  _d->open.push_back(c);
  std::weak_ptr<VpnConnection> weak = c;
  VpnConnection* raw = c.get();
  QPointer<ConnectionWatch> watch(_d->watch.get());
  // The watch may take the user's values over from a lost connection, or hold them for the next.
  c->proxy().inheritHeld = [watch, raw](ProxyLease&) { return watch && watch->inheritProxy(*raw); };
  c->proxy().keepHeld = [watch, raw](ProxyLease&) { return watch && watch->keepProxy(*raw); };
  QObject::connect(c.get(), &VpnConnection::coreStopped, this, [this, weak](bool wasLive, const QString& error) {
    if (auto connection = weak.lock()) _onCoreStopped(connection, wasLive, error);
  });
  QObject::connect(&c->usage(), &UsageMeter::usageDue, this, [this, weak] {
    if (auto connection = weak.lock()) _flushUsage(connection);
  });
  QObject::connect(&c->usage(), &UsageMeter::liveRead, this,
                   [this, weak](std::optional<std::pair<qint64, qint64>> counted) {
                     if (auto connection = weak.lock()) _onLiveRead(connection, counted);
                   });
  return c;
}

VpnService::Connection VpnService::_connection() {
  if (!_d->current) _d->current = _newConnection(VpnNode{});
  return _d->current;
}

bool VpnService::_isLive(const Connection& c) const {
  return c && _d->current == c && c->live();
}

VpnInspection VpnService::inspect() const {
  VpnInspection out;
  const Connection& c = _d->current;
  QString account = _options.backend->account();
  if (c) {
    account = c->account;
    out.corePid = c->core().pid();
    out.discardedCoreOutput = c->core().discardedOutput();
    out.configFile = c->core().configFile();
    out.statsChannel = c->usage().hasChannel();
    out.usageTimer = c->usage().usageTimerRunning();
    out.liveTimer = c->usage().liveTickerRunning();
    out.connUp = c->usage().up();
    out.connDown = c->usage().down();
    out.proxyBackupTaken = c->proxy().taken;
    out.savedProxyEnabled = c->proxy().values.enabled;
    out.savedProxyServer = c->proxy().values.server;
    out.proxyApplied = c->proxy().applied;
    out.startupWait = c->startupWait();
  }
  const auto [up, down] = _d->usage->pending(account);
  out.pendingUp = up;
  out.pendingDown = down;
  for (const auto& weak : _d->open) {
    auto p = weak.lock();
    // An idle connection (a disconnect with none, or a connect before its file) holds nothing.
    if (!p || p->phase() == ConnectionPhase::closed || !p->holdsAnything()) continue;
    ++out.openConnections;
    if (p->core().pid() > 0) out.heldCorePids.append(p->core().pid());
  }
  return out;
}

VpnStatus VpnService::_statusFrom(std::optional<qint64> upTotal, std::optional<qint64> downTotal,
                                  std::optional<QString> error, std::optional<QString> exitInfo) const {
  // The live clock and speeds carry over, so that a totals or self-check update does not blank them.
  VpnStatus s = _status;
  if (upTotal) s.upTotal = *upTotal;
  if (downTotal) s.downTotal = *downTotal;
  if (error) s.error = std::move(error);
  if (exitInfo) s.exitInfo = std::move(exitInfo);
  return s;
}

void VpnService::_update(VpnStatus status) {
  status = _d->watch->filter(std::move(status));
  _status = status;
  // Listeners get every status asynchronously, in the order of publication.
  QMetaObject::invokeMethod(
      this, [this, status = std::move(status)] { Q_EMIT statusChanged(status); }, Qt::QueuedConnection);
}

QCoro::Task<void> VpnService::connect(VpnNode node) {
  // A lost connection's automatic reconnection is the one connect allowed while not disconnected.
  if (_status.phase != VpnPhase::disconnected &&
      !(_status.phase == VpnPhase::lost && _d->watch->takeAttemptPermit()))
    throw AppException(QStringLiteral("Already connected — disconnect first."));
  // A malformed outbound fails here, before any status change.
  const QString target = nodeTarget(node);
  const QString label = node.protocolLabel();
  const QString quotedName = QLatin1Char('"') + node.name + QLatin1Char('"');
  VpnLog::log(QStringLiteral("connect: ") + label + QLatin1Char(' ') + quotedName + QStringLiteral(" → ") +
              target);

  // A connection of its own; an earlier one has ended and closes (or has closed) by itself.
  Connection c = _newConnection(node);
  _d->current = c;
  _update(edgeStatus(VpnPhase::connecting, node.name));

  QPointer<VpnService> self(this);
  const ConnectOutcome outcome = co_await c->connect();
  if (!self) std::rethrow_exception(outcome.error ? outcome.error : std::make_exception_ptr(ConnectOvertaken()));
  switch (outcome.kind) {
    case ConnectOutcome::Kind::cancelled:
      std::rethrow_exception(outcome.error);
    case ConnectOutcome::Kind::failed:
      // Unless a disconnect or a newer connection has taken over meanwhile.
      if (_d->current == c && !c->cancelled())
        _update(edgeStatus(VpnPhase::disconnected, node.name, errorText(outcome.error)));
      std::rethrow_exception(outcome.error);
    case ConnectOutcome::Kind::connected:
      break;
  }

  c->usage().startUsageTimer(_options.usageInterval);
  VpnStatus up = edgeStatus(VpnPhase::connected, node.name);
  up.upTotal = c->usage().up();
  up.downTotal = c->usage().down();
  _update(up);
  c->usage().startLiveTicker(_options.liveInterval);
  VpnLog::log(QStringLiteral("connect: connected — running self-check…"));
  _selfCheck(c);
  _d->watch->watch(c);
}

QCoro::Task<void> VpnService::disconnect() {
  if (_status.phase == VpnPhase::disconnected) co_return;
  VpnLog::log(QStringLiteral("disconnect: requested (phase=") + phaseName(_status.phase) + QLatin1Char(')'));
  // The connection this disconnect is about, held to the end: a connect still in progress stops at
  // its next wait, its self-check goes quiet, and nothing below can reach a newer connection.
  _d->watch->stop();
  Connection c = _connection();
  c->cancel();
  _update(edgeStatus(VpnPhase::disconnecting, _status.nodeName));
  QPointer<VpnService> self(this);
  std::shared_ptr<UsageQueue> usage = _d->usage;
  co_await usage->report(c->account);
  if (!self) co_return;
  co_await c->close(false);
  // Values a lost connection left held (blocking while reconnecting) come back now.
  if (self) co_await _d->watch->restoreHeld();
  // Another disconnect has already finished this connection, or the user has connected again.
  if (!self || _d->current != c) co_return;
  _d->current.reset();
  VpnLog::log(QStringLiteral("disconnect: done"));
  _update(VpnStatus::initial());
}

QCoro::Task<void> VpnService::verifyAlive() {
  // Back in the foreground (perhaps after a sleep): the watch checks at once instead of at its
  // next tick. Nothing changes unless that check finds the connection lost.
  _d->watch->checkNow();
  co_return;
}

QCoro::Task<void> VpnService::reportUsageNow() {
  co_await _flushUsage(_connection());
}

void VpnService::_onCoreStopped(const Connection& c, bool wasLive, const QString& error) {
  if (wasLive && _d->current == c &&
      (_status.phase == VpnPhase::connected || _status.phase == VpnPhase::connecting ||
       _status.phase == VpnPhase::lost)) {
    VpnStatus s;
    s.phase = VpnPhase::disconnected;
    s.nodeName = _status.nodeName;
    s.error = error;
    _update(s);
  }
}

QCoro::Task<void> VpnService::_flushUsage(Connection c) {
  QPointer<VpnService> self(this);
  std::shared_ptr<UsageQueue> usage = _d->usage;
  if (_isLive(c) && _status.phase == VpnPhase::connected) {
    try {
      const auto [up, down] = co_await c->usage().flush();
      if (!self) co_return;
      // Totals of a connection that has ended meanwhile are not shown on a later status.
      if (_isLive(c) && _status.phase == VpnPhase::connected) _update(_statusFrom(up, down));
    } catch (...) {
    }
    if (!self) co_return;
  }
  co_await usage->report(c->account);
}

void VpnService::_onLiveRead(const Connection& c, const std::optional<std::pair<qint64, qint64>>& counted) {
  if (!_isLive(c) || _status.phase != VpnPhase::connected) return;
  VpnStatus s = _status;
  c->usage().applyLive(s, counted);
  _update(s);
}

QCoro::Task<void> VpnService::_selfCheck(Connection c) {
  QPointer<VpnService> self(this);
  // Only its own connection's status is ever written, and only while that one is connected.
  auto mine = [&] { return self && _isLive(c) && _status.phase == VpnPhase::connected; };
  SelfCheck check(SelfCheck::Setup{_options.geoHost, _options.connectivityHost, _options.probeWait,
                                   _options.portTimeout, _options.tunnelTimeout, _options.directTimeout});
  SelfCheck::Watch watch;
  watch.gone = [&] { return !self; };
  watch.abandoned = [&]() -> std::optional<QString> {
    if (mine()) return std::nullopt;
    // The phase is named unless a newer connection is already up.
    const bool replaced = _d->current != c && _status.phase == VpnPhase::connected;
    return replaced ? QStringLiteral("another connection") : phaseName(_status.phase);
  };
  const SelfCheckVerdict verdict = co_await check.run(watch);
  if (!self) co_return;

  switch (verdict.kind) {
    case SelfCheckVerdict::Kind::abandoned:
      co_return;
    case SelfCheckVerdict::Kind::coreDead: {
      if (!mine()) co_return;
      c->usage().stopTimers();
      VpnLog::warn(QStringLiteral(
          "self-check: flipping UI to disconnected (core dead after all retries, batteryExempt=true)"));
      // The connection ends here: a proxy left pointing at a dead core would cut the user off.
      c->end();
      const QString nodeName = _status.nodeName;
      std::shared_ptr<UsageQueue> usage = _d->usage;
      co_await c->close(true);
      if (!self) co_return;
      usage->report(c->account);
      // A disconnect that came during the release has published its own statuses.
      if (_d->current != c || c->cancelled()) co_return;
      VpnStatus s;
      s.phase = VpnPhase::disconnected;
      s.nodeName = nodeName;
      s.error = QStringLiteral("The VPN core was stopped by the system.");
      _update(s);
      co_return;
    }
    case SelfCheckVerdict::Kind::tunnelOk:
      if (mine()) _update(_statusFrom(std::nullopt, std::nullopt, QString(), verdict.text));
      co_return;
    case SelfCheckVerdict::Kind::unreachable:
    case SelfCheckVerdict::Kind::offline:
      if (!mine()) co_return;
      _update(_statusFrom(std::nullopt, std::nullopt,
                          verdict.kind == SelfCheckVerdict::Kind::unreachable
                              ? QStringLiteral("Node unreachable from this network (") + verdict.text +
                                    QStringLiteral(") — try another node.")
                              : QStringLiteral("No internet on this network — the tunnel cannot work.")));
      co_return;
  }
}

// ---- Crash recovery at start ----

QCoro::Task<void> VpnService::recoverFromCrash() {
  if (isConnected()) co_return;
  QPointer<VpnService> self(this);
  std::shared_ptr<SystemProxy> proxy = _d->proxy;
  // Nothing stored may stop the program from starting: whatever fails here is logged, and the rest
  // of the start-up goes on.
  try {
    const std::optional<ProxyRecord> record = proxy->storedRecord();
    if (record && record->pid != QCoreApplication::applicationPid() && isRunning(record->owner)) {
      VpnLog::log(
          QStringLiteral("recover: the system proxy belongs to a running instance (pid %1) — left alone")
              .arg(record->pid));
      co_return;
    }
    // Before anything binds the core's ports again.
    _endLeftOverCores(record ? record->core : std::nullopt);
    if (record) {
      ProxyValues saved = record->values;
      SystemProxy::forgetOwnAddress(saved, QStringLiteral("recover: the saved system proxy"));
      // The record is taken while the core starts, before anything changes: a run that died then
      // left the setting as it found it. Found unchanged, nothing is written (the values kept are
      // lossy: rewriting them could only damage the user's own).
      std::optional<ProxyValues> current;
      if (saved.kind == SystemProxyKind::reg || saved.kind == SystemProxyKind::gsettings) {
        try {
          current = co_await proxy->readCurrent();
        } catch (...) {
        }
        if (!self) co_return;
      }
      const bool unchanged = current && *current == saved;
      bool done = unchanged;
      if (!unchanged) {
        try {
          done = co_await proxy->write(saved);
        } catch (...) {
        }
        if (!self) co_return;
      }
      if (unchanged) {
        proxy->dropRecord();
        VpnLog::log(QStringLiteral("recover: the system proxy is as an earlier run (pid %1) found it — "
                                   "nothing to restore")
                        .arg(record->pid));
      } else if (done) {
        proxy->dropRecord();
        VpnLog::log(
            QStringLiteral("recover: restored the system proxy left applied by an earlier run (pid %1)")
                .arg(record->pid));
      } else {
        VpnLog::warn(QStringLiteral(
                         "recover: could not restore the system proxy left applied by an earlier run (pid %1)")
                         .arg(record->pid));
      }
    }
  } catch (const std::exception& e) {
    if (!self) co_return;
    VpnLog::warn(QStringLiteral("recover: the system proxy record could not be handled: ") + errorText(e));
    proxy->dropRecord();
  } catch (...) {
    if (!self) co_return;
    proxy->dropRecord();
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
      if (auto c = weak.lock(); c && c->core().pid() == recorded->pid) held = true;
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
      if (auto c = weak.lock(); c && c->core().configFile() == path) held = true;
    if (held) continue;
    if (QFile::remove(path)) ++removed;
  }
  if (removed > 0)
    VpnLog::log(QStringLiteral("recover: deleted %1 stale core configuration file(s) in %2")
                    .arg(removed)
                    .arg(QDir::toNativeSeparators(temp.path())));
}

}  // namespace vedovozi
