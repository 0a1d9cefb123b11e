#include "app/services/vpn/vpn_connection.h"

#include "app/errors.h"
#include "app/platform/precise_wait.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QDir>

namespace vedovozi {

namespace {

QString tempDirOf(const VpnServiceOptions& o) {
  return o.tempDir.isEmpty() ? QDir::tempPath() : o.tempDir;
}

QString coreStoppedText(int exitCode) {
  return exitCode != 0 ? QStringLiteral("Xray core stopped (exit code %1).").arg(exitCode)
                       : QStringLiteral("Xray core stopped.");
}

}  // namespace

VpnConnection::VpnConnection(VpnNode n, QString a, const VpnServiceOptions& options,
                             std::shared_ptr<SystemProxy> proxy, std::shared_ptr<UsageQueue> usage)
    : node(std::move(n)),
      account(std::move(a)),
      _options(options),
      _queue(usage),
      _core(Core::Setup{options.corePath, options.programDir, tempDirOf(options), options.stderrTimeout}),
      _lease(std::move(proxy)),
      _usage(std::make_shared<UsageMeter>(std::move(usage), account, options.clockMs)) {
  QObject::connect(&_core, &Core::exitedByItself, this, &VpnConnection::_onCoreExited);
}

VpnConnection::~VpnConnection() {
  releaseNow();
}

void VpnConnection::end() {
  if (live()) _phase = ConnectionPhase::closing;
}

void VpnConnection::cancel() {
  _cancelled = true;
  end();
  _usage->stopTimers();
}

void VpnConnection::_stillMine() const {
  if (_abandoned || _cancelled) throw ConnectOvertaken();
}

void VpnConnection::_checkpoint() const {
  _stillMine();
  // The core ended by itself while the connect was waiting: its watcher has already said so.
  if (_core.endedByItself()) throw AppException(coreStoppedText(_core.exitCode()));
}

QCoro::Task<ConnectOutcome> VpnConnection::connect() {
  std::shared_ptr<VpnConnection> self = shared_from_this();
  const QString label = node.protocolLabel();
  const QString quotedName = QLatin1Char('"') + node.name + QLatin1Char('"');
  std::exception_ptr failure;
  try {
    const Json config = buildXrayConfig(node.outbound);
    VpnLog::log(QStringLiteral("connect: xray config built (%1 bytes) for platform=windows")
                    .arg(QString::fromStdString(config.dump()).size()));
    co_await _startCore(config);
    _checkpoint();

    try {
      co_await _options.backend->registerDevice();
    } catch (const ApiException& e) {
      if (e.statusCode() == 400 || e.statusCode() == 403) {
        if (!_abandoned)
          VpnLog::warn(
              QStringLiteral("connect: device register refused (HTTP %1) — aborting").arg(e.statusCode()));
        throw;
      }
      if (!_abandoned) VpnLog::warn(QStringLiteral("connect: device register failed (non-fatal): ") + e.text());
    } catch (const std::exception& e) {
      if (!_abandoned) VpnLog::warn(QStringLiteral("connect: device register failed (non-fatal): ") + errorText(e));
    }
    _checkpoint();

    // The connection's own totals start at zero; usage still pending from earlier connections of
    // the account stays queued and goes with the next report.
    _usage->resetTotals();
    _phase = ConnectionPhase::connected;
    co_return ConnectOutcome{ConnectOutcome::Kind::connected, nullptr};
  } catch (...) {
    failure = std::current_exception();
  }

  end();
  // The service is gone, or a disconnect overtook the connect and undoes what it had set up.
  if (_abandoned) co_return ConnectOutcome{ConnectOutcome::Kind::cancelled, failure};
  if (_cancelled) {
    VpnLog::log(QStringLiteral("connect: stopped — a disconnect came first (") + label + QLatin1Char(' ') +
                quotedName + QLatin1Char(')'));
    co_return ConnectOutcome{ConnectOutcome::Kind::cancelled, failure};
  }
  VpnLog::error(QStringLiteral("connect: FAILED on ") + label + QLatin1Char(' ') + quotedName,
                errorText(failure));
  co_await close(true);
  co_return ConnectOutcome{ConnectOutcome::Kind::failed, failure};
}

QCoro::Task<void> VpnConnection::_startCore(Json config) {
  const QString exe = Core::find(_options.corePath, _options.programDir);
  _stillMine();
  _checkpoint();
  VpnLog::log(QStringLiteral("windows: xray.exe found at ") + QDir::toNativeSeparators(exe));

  _core.writeConfiguration(config, _options.clockMs());
  co_await _core.spawn(exe);
  _stillMine();

  // The core's start-up wait runs from here, never shorter than asked; the user's proxy values are
  // read meanwhile rather than before the core starts.
  const auto coreStarted = std::chrono::steady_clock::now();
  co_await _lease.backup(_core.pid());
  _stillMine();
  co_await waitAtLeast(_options.startupWait - (std::chrono::steady_clock::now() - coreStarted));
  _startupWait = std::chrono::steady_clock::now() - coreStarted;
  _stillMine();

  const bool ended = co_await _core.endedWithin(std::chrono::milliseconds(1));
  _stillMine();

  if (!ended) {
    co_await _lease.apply(_core.pid(), [this] {
      // A connection that is already being released (its core ended, a disconnect came) must not
      // point the proxy at a core that is gone: its restore has run, or will find nothing applied.
      if (_releaseStarted) {
        _checkpoint();
        throw ConnectOvertaken();
      }
    });
    _stillMine();
    _checkpoint();
    if (_lease.values.kind != SystemProxyKind::none)
      VpnLog::log(QStringLiteral("windows: system proxy set to 127.0.0.1:10809"));
    _usage->openChannel();
    co_return;
  }

  const QString message = co_await _core.rejection();
  if (_abandoned) throw ConnectOvertaken();
  throw AppException(message);
}

void VpnConnection::_onCoreExited(int exitCode) {
  const bool wasLive = live();
  end();
  Q_EMIT coreStopped(wasLive, coreStoppedText(exitCode));
  // Nothing else would release the rest: the phase is no longer one that a disconnect acts on. The
  // proxy is put back only if this connection applied it. A disconnect in progress, or the failing
  // connect, waits for this same close.
  if (!_cancelled) _releaseAfterExit();
}

QCoro::Task<void> VpnConnection::_releaseAfterExit() {
  std::shared_ptr<VpnConnection> self = shared_from_this();
  std::shared_ptr<UsageQueue> queue = _queue;
  co_await close(true);
  // Usage still queued gets a try now that no timer of this connection will; a failure keeps it.
  if (!_abandoned) co_await queue->report(account);
}

void VpnConnection::releaseNow() {
  _abandoned = true;
  _lease.abandon();
  _usage->stopTimers();
  _usage->closeChannel();
  _core.stopNow();
  // No signal: whatever still waits for this connection belongs to a service that is going away.
  _phase = ConnectionPhase::closed;
}

QCoro::Task<void> VpnConnection::close(bool afterFailure) {
  // Held for the whole release: the last owner may let go of the connection meanwhile.
  std::shared_ptr<VpnConnection> self = shared_from_this();
  if (_phase == ConnectionPhase::closed) co_return;
  if (_releaseStarted) {
    co_await qCoro(this, &VpnConnection::closeFinished);
    co_return;
  }
  _releaseStarted = true;
  end();
  _usage->stopTimers();

  // Reverse order of the making. The usage first: a final read and report unless after a failure
  // (the connection's totals are not changed; the bytes go to the account's queue).
  if (!afterFailure && !_abandoned) {
    co_await _usage->keepRest();
    if (!_abandoned) co_await _queue->report(account);
  }
  _usage->closeChannel();

  // Let go first, so that the exit watch ignores the coming exit.
  _core.detach();

  // The user's proxy settings are back before the core stops (only if this connection changed them).
  if (!_abandoned) co_await _lease.restore();

  co_await _core.stop();
  _phase = ConnectionPhase::closed;
  Q_EMIT closeFinished();
}

}  // namespace vedovozi
