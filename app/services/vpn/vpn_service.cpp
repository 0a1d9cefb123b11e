#include "app/services/vpn/vpn_service.h"

#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/api_service.h"
#include "app/services/vpn/core_launcher.h"
#include "app/services/vpn/vpn_private.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <grpcpp/grpcpp.h>

#include <qcoro/qcoroprocess.h>

namespace vedovozi {

namespace {

class ApiVpnBackend : public VpnBackend {
 public:
  QCoro::Task<void> registerDevice() override { co_await ApiService::instance().registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override {
    co_await ApiService::instance().reportUsage(up, down);
  }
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

std::shared_ptr<VpnBackend> VpnBackend::api() {
  static std::shared_ptr<VpnBackend> backend = std::make_shared<ApiVpnBackend>();
  return backend;
}

VpnService& VpnService::instance() {
  static VpnService service;
  return service;
}

VpnService::VpnService(VpnServiceOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _d(std::make_unique<Private>()) {
  qRegisterMetaType<VpnStatus>();
  if (!_options.preferences) _options.preferences = Preferences::user();
  if (!_options.processRunner) _options.processRunner = ProcessRunner::system();
  if (!_options.backend) _options.backend = VpnBackend::api();
  if (!_options.clockMs) _options.clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

VpnService::~VpnService() {
  // Stale activities compare the connection identity and find this object gone through their guards.
  ++_d->connection;
  if (_process) {
    _process->disconnect(this);
    _process->kill();
    _process->waitForFinished(2000);
    _process.reset();
  }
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
  _status = status;
  // Listeners get every status asynchronously, in the order of publication.
  QMetaObject::invokeMethod(
      this, [this, status = std::move(status)] { Q_EMIT statusChanged(status); }, Qt::QueuedConnection);
}

QCoro::Task<void> VpnService::connect(VpnNode node) {
  if (_status.phase != VpnPhase::disconnected)
    throw AppException(QStringLiteral("Already connected — disconnect first."));
  // A malformed outbound fails here, before any status change.
  const QString target = _nodeTarget(node);
  const QString label = node.protocolLabel();
  const QString quotedName = QLatin1Char('"') + node.name + QLatin1Char('"');
  VpnLog::log(QStringLiteral("connect: ") + label + QLatin1Char(' ') + quotedName + QStringLiteral(" → ") +
              target);

  const quint64 id = ++_d->connection;
  _d->backupTaken = false;
  _d->spawned = false;
  _update(edgeStatus(VpnPhase::connecting, node.name));

  QPointer<VpnService> self(this);
  std::exception_ptr failure;
  try {
    const Json config = buildXrayConfig(node.outbound);
    VpnLog::log(QStringLiteral("connect: xray config built (%1 bytes) for platform=windows")
                    .arg(QString::fromStdString(config.dump()).size()));

    co_await _connectWindows(config);
    _checkpoint(self, id);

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
    _checkpoint(self, id);

    _pendingUp = 0;
    _pendingDown = 0;
    _connUp = 0;
    _connDown = 0;

    delete _usageTimer;
    _usageTimer = new QTimer(this);
    _usageTimer->setInterval(_options.usageInterval);
    QObject::connect(_usageTimer, &QTimer::timeout, this, [this] { _flushUsage(); });
    _usageTimer->start();

    VpnStatus up = edgeStatus(VpnPhase::connected, node.name);
    up.upTotal = _connUp;
    up.downTotal = _connDown;
    _update(up);
    _startLiveTicker();
    VpnLog::log(QStringLiteral("connect: connected — running self-check…"));
    _selfCheck();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  // This object is gone, or a disconnect overtook the connect and has undone what it had set up.
  if (!self) std::rethrow_exception(failure);
  if (_d->connection != id) {
    VpnLog::log(QStringLiteral("connect: stopped — a disconnect came first (") + label + QLatin1Char(' ') +
                quotedName + QLatin1Char(')'));
    std::rethrow_exception(failure);
  }

  VpnLog::error(QStringLiteral("connect: FAILED on ") + label + QLatin1Char(' ') + quotedName,
                errorText(failure));
  co_await _cleanup(true);
  if (self && _d->connection == id)
    _update(edgeStatus(VpnPhase::disconnected, node.name, errorText(failure)));
  std::rethrow_exception(failure);
}

void VpnService::_checkpoint(const QPointer<VpnService>& self, quint64 connection) {
  if (!self || _d->connection != connection) throw ConnectOvertaken();
  // The core ended by itself while the connect was waiting: its watcher has already said so.
  if (_d->spawned && !_process) {
    throw AppException(_d->lastExitCode != 0
                           ? QStringLiteral("Xray core stopped (exit code %1).").arg(_d->lastExitCode)
                           : QStringLiteral("Xray core stopped."));
  }
}

QCoro::Task<void> VpnService::disconnect() {
  if (_status.phase == VpnPhase::disconnected) co_return;
  VpnLog::log(QStringLiteral("disconnect: requested (phase=") + phaseName(_status.phase) + QLatin1Char(')'));
  // A connect still in progress stops at its next wait; self-checks of this connection go quiet.
  ++_d->connection;
  _stopLiveTicker();
  _update(edgeStatus(VpnPhase::disconnecting, _status.nodeName));
  QPointer<VpnService> self(this);
  co_await _flushUsage();
  if (!self) co_return;
  co_await _cleanup();
  if (!self) co_return;
  VpnLog::log(QStringLiteral("disconnect: done"));
  _update(VpnStatus::initial());
}

QCoro::Task<void> VpnService::verifyAlive() {
  co_return;
}

QCoro::Task<void> VpnService::_cleanup(bool afterFailure) {
  QPointer<VpnService> self(this);
  // The file of the connection being cleaned up. Once the core's exit watcher has shown that
  // connection as ended, a new connect may start during the waits below and has a file of its own.
  const std::optional<QString> configFile = _configFile;
  delete _usageTimer;
  _usageTimer = nullptr;
  _stopLiveTicker();

  if (!afterFailure) {
    try {
      const auto [up, down] = co_await _queryStats();
      if (!self) co_return;
      _pendingUp += up;
      _pendingDown += down;
      co_await _doReport();
    } catch (...) {
    }
    if (!self) co_return;
  }

  // gRPC channels close when their last reference goes.
  _statsChannel.reset();

  // Cleared first, so that the exit watcher ignores the coming exit.
  std::shared_ptr<QProcess> process = std::move(_process);
  _process.reset();

  // The user's proxy settings are back before the core stops.
  co_await _restoreSystemProxy();
  if (!self) co_return;

  if (process) {
    process->kill();
    if (process->state() != QProcess::NotRunning)
      co_await qCoro(*process).waitForFinished(std::chrono::seconds(3));
    if (!self) co_return;
  }

  if (configFile) {
    QFile::remove(*configFile);
    if (_configFile == configFile) _configFile.reset();
  }
}

}  // namespace vedovozi
