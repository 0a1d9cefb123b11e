#include "app/services/vpn/vpn_service.h"

#include "app/errors.h"
#include "app/platform/signal_wait.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/api_service.h"
#include "app/services/session.h"
#include "app/services/vpn/core_launcher.h"
#include "app/services/vpn/vpn_connection.h"
#include "app/services/vpn/vpn_private.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <qcoro/qcorosignal.h>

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
  _d = std::make_unique<Private>(_options.preferences);
  _d->watch = std::make_unique<ConnectionWatch>(*this);
}

ConnectionWatch& VpnService::watch() {
  return *_d->watch;
}

void VpnService::cancelReconnect() {
  _d->watch->cancelReconnect();
}

VpnService::~VpnService() {
  // Late steps find this object gone through their guards; the cores and files go with it. A proxy
  // still applied is put back by the crash record at the next start.
  for (const auto& weak : _d->open)
    if (auto c = weak.lock()) c->releaseNow();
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

VpnService::Connection VpnService::_connection() {
  if (!_d->current) {
    _d->current = std::make_shared<VpnConnection>(*this, VpnNode{}, _options.backend->account());
    _d->open.push_back(_d->current);
  }
  return _d->current;
}

bool VpnService::_isLive(const Connection& c) const {
  return c && _d->current == c && !c->ended;
}

void VpnService::_forget(VpnConnection* c) {
  std::erase_if(_d->open, [c](const std::weak_ptr<VpnConnection>& w) {
    auto p = w.lock();
    return !p || p.get() == c;
  });
}

VpnInspection VpnService::inspect() const {
  VpnInspection out;
  const Connection& c = _d->current;
  QString account = _options.backend->account();
  if (c) {
    account = c->account;
    if (c->process) {
      out.corePid = c->process->processId();
      out.discardedCoreOutput = c->process->discardedOutput();
    }
    out.configFile = c->configFile;
    out.statsChannel = c->statsChannel != nullptr;
    out.usageTimer = c->usageTimer != nullptr;
    out.liveTimer = c->liveTimer != nullptr;
    out.connUp = c->connUp;
    out.connDown = c->connDown;
    out.proxyBackupTaken = c->proxy.taken;
    out.savedProxyEnabled = c->proxy.enabled;
    out.savedProxyServer = c->proxy.server;
    out.proxyApplied = c->proxy.applied;
    out.startupWait = c->startupWait;
  }
  const auto [up, down] = _d->usage.pending(account);
  out.pendingUp = up;
  out.pendingDown = down;
  for (const auto& weak : _d->open) {
    auto p = weak.lock();
    // An idle connection (a step called on its own, or a connect before its file) holds nothing.
    if (!p || p->closed() || !(p->configFile || p->spawned || p->proxy.applied || p->closeStarted())) continue;
    ++out.openConnections;
    if (p->process && p->process->processId() > 0) out.heldCorePids.append(p->process->processId());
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
  const QString target = _nodeTarget(node);
  const QString label = node.protocolLabel();
  const QString quotedName = QLatin1Char('"') + node.name + QLatin1Char('"');
  VpnLog::log(QStringLiteral("connect: ") + label + QLatin1Char(' ') + quotedName + QStringLiteral(" → ") +
              target);

  // A connection of its own; an earlier one has ended and closes (or has closed) by itself.
  auto c = std::make_shared<VpnConnection>(*this, node, _options.backend->account());
  _d->current = c;
  _d->open.push_back(c);
  _update(edgeStatus(VpnPhase::connecting, node.name));

  QPointer<VpnService> self(this);
  std::exception_ptr failure;
  try {
    const Json config = buildXrayConfig(node.outbound);
    VpnLog::log(QStringLiteral("connect: xray config built (%1 bytes) for platform=windows")
                    .arg(QString::fromStdString(config.dump()).size()));

    co_await _connectWindows(c, config);
    if (!self) throw ConnectOvertaken();
    c->checkpoint();

    try {
      co_await _options.backend->registerDevice();
    } catch (const ApiException& e) {
      if (e.statusCode() == 400 || e.statusCode() == 403) {
        if (self)
          VpnLog::warn(
              QStringLiteral("connect: device register refused (HTTP %1) — aborting").arg(e.statusCode()));
        throw;
      }
      if (self) VpnLog::warn(QStringLiteral("connect: device register failed (non-fatal): ") + e.text());
    } catch (const std::exception& e) {
      if (self) VpnLog::warn(QStringLiteral("connect: device register failed (non-fatal): ") + errorText(e));
    }
    if (!self) throw ConnectOvertaken();
    c->checkpoint();

    // The connection's own totals start at zero; usage still pending from earlier connections of
    // the account stays queued and goes with the next report.
    c->connUp = 0;
    c->connDown = 0;
    _startUsageTimer(c);

    VpnStatus up = edgeStatus(VpnPhase::connected, node.name);
    up.upTotal = c->connUp;
    up.downTotal = c->connDown;
    _update(up);
    _startLiveTicker(c);
    VpnLog::log(QStringLiteral("connect: connected — running self-check…"));
    _selfCheck(c);
    _d->watch->watch(c);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  c->ended = true;
  // This object is gone, or a disconnect overtook the connect and undoes what it had set up.
  if (!self) std::rethrow_exception(failure);
  if (c->disconnectRequested) {
    VpnLog::log(QStringLiteral("connect: stopped — a disconnect came first (") + label + QLatin1Char(' ') +
                quotedName + QLatin1Char(')'));
    std::rethrow_exception(failure);
  }

  VpnLog::error(QStringLiteral("connect: FAILED on ") + label + QLatin1Char(' ') + quotedName,
                errorText(failure));
  co_await c->close(true);
  // Unless a disconnect or a newer connection has taken over meanwhile.
  if (self && _d->current == c && !c->disconnectRequested)
    _update(edgeStatus(VpnPhase::disconnected, node.name, errorText(failure)));
  std::rethrow_exception(failure);
}

QCoro::Task<void> VpnService::disconnect() {
  if (_status.phase == VpnPhase::disconnected) co_return;
  VpnLog::log(QStringLiteral("disconnect: requested (phase=") + phaseName(_status.phase) + QLatin1Char(')'));
  // The connection this disconnect is about, held to the end: a connect still in progress stops at
  // its next wait, its self-check goes quiet, and nothing below can reach a newer connection.
  _d->watch->stop();
  Connection c = _connection();
  c->disconnectRequested = true;
  c->ended = true;
  c->stopTimers();
  _update(edgeStatus(VpnPhase::disconnecting, _status.nodeName));
  QPointer<VpnService> self(this);
  co_await _flushUsage(c);
  if (!self) co_return;
  co_await c->close(false);
  // Values a lost connection left held (blocking while reconnecting) come back now.
  if (self) co_await _d->watch->restoreHeld();
  // Another disconnect has already finished this connection, or the user has connected again.
  if (!self || _d->current != c || c->finalPublished) co_return;
  c->finalPublished = true;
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

QCoro::Task<void> VpnService::_cleanup(bool afterFailure) {
  Connection c = _connection();
  c->ended = true;
  co_await c->close(afterFailure);
}

// ---- VpnConnection ----

VpnConnection::VpnConnection(VpnService& service, VpnNode n, QString a)
    : node(std::move(n)), account(std::move(a)), _service(&service) {}

VpnConnection::~VpnConnection() {
  releaseNow();
}

void VpnConnection::stopTimers() {
  delete usageTimer;
  usageTimer = nullptr;
  delete liveTimer;
  liveTimer = nullptr;
}

void VpnConnection::checkpoint() const {
  if (disconnectRequested) throw ConnectOvertaken();
  // The core ended by itself while the connect was waiting: its watcher has already said so.
  if (spawned && !process) {
    throw AppException(exitCode != 0 ? QStringLiteral("Xray core stopped (exit code %1).").arg(exitCode)
                                     : QStringLiteral("Xray core stopped."));
  }
}

void VpnConnection::releaseNow() {
  stopTimers();
  statsChannel.reset();
  if (auto p = std::move(process)) {
    p->disconnect();
    p->kill();
    p->waitForFinished(2000);
  }
  process.reset();
  if (configFile) QFile::remove(*configFile);
  configFile.reset();
  // No signal: whatever still waits for this connection belongs to a service that is going away.
  _state = State::closed;
}

QCoro::Task<void> VpnConnection::close(bool afterFailure) {
  // Held for the whole release: the last owner may let go of the connection meanwhile.
  std::shared_ptr<VpnConnection> self = shared_from_this();
  if (_state == State::closed) co_return;
  if (_state == State::closing) {
    co_await qCoro(this, &VpnConnection::closeFinished);
    co_return;
  }
  _state = State::closing;
  ended = true;
  stopTimers();
  QPointer<VpnService> service = _service;

  if (!afterFailure && service) {
    try {
      const auto [up, down] = co_await service->_queryStats(self);
      if (service) {
        // The connection's totals are not changed here; the bytes go to the account's queue.
        service->_d->usage.add(account, up, down);
        co_await service->_doReport(account);
      }
    } catch (...) {
    }
  }

  // The channel closes when its last reference (this one or a call's) goes.
  statsChannel.reset();

  // Cleared first, so that the exit watcher ignores the coming exit.
  std::shared_ptr<CoreProcess> core = std::move(process);
  process.reset();

  // The user's proxy settings are back before the core stops (only if this connection changed them).
  if (service) co_await service->_restoreSystemProxy(self);

  if (core) {
    core->kill();
    if (core->state() != QProcess::NotRunning)
      co_await signalOrTimeout(core.get(), std::chrono::seconds(3), &QProcess::finished);
  }

  if (configFile) {
    QFile::remove(*configFile);
    configFile.reset();
  }
  _state = State::closed;
  if (service) service->_forget(this);
  Q_EMIT closeFinished();
}

}  // namespace vedovozi
