#include "app/services/vpn/core_launcher.h"

#include "app/errors.h"
#include "app/platform/precise_wait.h"
#include "app/platform/signal_wait.h"
#include "app/services/vpn/process_identity.h"
#include "app/services/vpn/vpn_private.h"
#include "app/services/vpn/vpn_connection.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#ifndef _WIN32
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#endif


namespace vedovozi {

namespace {

const QString kNotFound = QStringLiteral(
    "xray.exe was not found next to the app. Place xray.exe in the same folder as revididi_voduzi.exe "
    "(dev: build\\windows\\x64\\runner\\Debug\\).");

QString native(const QString& path) {
  return QDir::toNativeSeparators(path);
}

// Strict decoding: error output that is not UTF-8 is itself the failure.
QString decodeUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes an error at once, instead of being
  // held back for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError())
    throw AppException(
        QStringLiteral("The core's error output is not valid UTF-8 (%1 bytes).").arg(bytes.size()));
  return text;
}

}  // namespace

CoreProcess::CoreProcess(QObject* parent) : QProcess(parent) {
  setProcessChannelMode(QProcess::SeparateChannels);
#ifndef _WIN32
  // The core ends with the client however the client ends (a crash, SIGKILL): asked for in the
  // child before exec. The signal follows the thread that forked, so cores are started from the
  // main thread only (the engine lives there). A parent that died before the request leaves the
  // child re-parented already: it ends at once instead of running on.
  const pid_t client = ::getpid();
  setChildProcessModifier([client] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != client) ::_exit(127);
  });
#endif
  QObject::connect(this, &QProcess::readyReadStandardOutput, this,
                   [this] { _discarded += readAllStandardOutput().size(); });
  QObject::connect(this, &QProcess::readyReadStandardError, this,
                   [this] { _keepError(readAllStandardError()); });
}

void CoreProcess::_keepError(const QByteArray& bytes) {
  _tail += bytes;
  if (_tail.size() <= kStderrTail) return;
  // With 8,200 bytes held the cut starts at 8; if bytes 8 and 9 are continuation bytes (10xxxxxx)
  // it moves on to 10 and 8,190 bytes stay. decodeUtf8 is strict, so a tail that began inside a
  // character would replace the core's message with a decoding error.
  qsizetype cut = _tail.size() - kStderrTail;
  // Never start the kept text inside a UTF-8 sequence.
  while (cut < _tail.size() && (static_cast<unsigned char>(_tail[cut]) & 0xC0) == 0x80) ++cut;
  _tail.remove(0, cut);
}

QByteArray CoreProcess::takeStandardError() {
  // Unread output goes through the same size limit. The tail is emptied afterwards, so a second
  // call returns only what arrived since.
  _keepError(readAllStandardError());
  QByteArray out = std::move(_tail);
  _tail.clear();
  return out;
}

void writePrivateFile(const QString& path, const QByteArray& bytes) {
  // NewOnly refuses an existing file, so an old one must go first. If the removal fails, the open
  // below fails too and throws.
  QFile::remove(path);
  QFile file(path);
  // Created with owner-only permissions from the start, so the credentials are never readable by others.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw AppException(
        QStringLiteral("Cannot write the core configuration %1: %2").arg(native(path), file.errorString()));
  // QFile buffers its writes, so a full disk may show up only in flush().
  if (file.write(bytes) != bytes.size() || !file.flush())
    throw AppException(
        QStringLiteral("Cannot write the core configuration %1: %2").arg(native(path), file.errorString()));
  file.close();
}

QCoro::Task<QString> VpnService::_findXrayExe() {
  if (!_options.corePath.isEmpty()) {
    // A copy: QCoro's co_return of a non-const lvalue moves from it.
    if (QFileInfo(_options.corePath).isFile()) co_return QString(_options.corePath);
    throw AppException(kNotFound);
  }
  const QString exe = QString::fromLatin1(kCoreExecutable);
  const QDir program(_options.programDir.isEmpty() ? QCoreApplication::applicationDirPath()
                                                   : _options.programDir);
  // Only the program's own folder: a core planted in the current working folder (a downloads
  // folder the program was started from, say) must never run.
  const QStringList candidates{
      program.filePath(exe),
      program.filePath(QStringLiteral("xray/") + exe),
  };
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isFile()) co_return candidate;
  }
  throw AppException(kNotFound);
}

QString VpnService::_lastLines(const QString& text) {
  // "a\nb\nc\nd" gives "b | c | d"; three lines or fewer come back trimmed but with their line
  // breaks.
  const QString trimmed = text.trimmed();
  const QStringList pieces = trimmed.split(QLatin1Char('\n'));
  if (pieces.size() > 3) return pieces.mid(pieces.size() - 3).join(QStringLiteral(" | "));
  return trimmed;
}

QCoro::Task<void> VpnService::_connectWindows(Json config) {
  co_await _connectWindows(_connection(), std::move(config));
}

QCoro::Task<void> VpnService::_connectWindows(Connection c, Json config) {
  QPointer<VpnService> self(this);
  auto stillMine = [&] {
    if (!self || c->disconnectRequested) throw ConnectOvertaken();
  };

  const QString exe = co_await _findXrayExe();
  stillMine();
  c->checkpoint();
  VpnLog::log(QStringLiteral("windows: xray.exe found at ") + native(exe));

  const QString path =
      QDir(_tempDir())
          .filePath(QStringLiteral("vedovozi_xray_") + QString::number(_now()) + QStringLiteral(".json"));
  c->configFile = path;
  writePrivateFile(path, QByteArray::fromStdString(serializeXrayConfig(config)));
  VpnLog::log(QStringLiteral("windows: config written to ") + native(path));

  std::shared_ptr<CoreProcess> process(new CoreProcess, [](CoreProcess* p) {
    p->disconnect();
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(1000);
    }
    p->deleteLater();
  });
  process->setProgram(exe);
  process->setArguments({QStringLiteral("run"), QStringLiteral("-c"), path});
  c->process = process;
  c->spawned = true;
  _watchExit(c, process);
  process->start(QIODevice::ReadWrite);
  // Our own waits throughout, not QCoro's (app/platform/signal_wait.h says why).
  bool started = process->state() != QProcess::NotRunning;
  if (process->state() == QProcess::Starting)
    started = co_await signalOrTimeout(process.get(), std::chrono::seconds(30), &QProcess::started,
                                       &QProcess::errorOccurred);
  stillMine();
  started = started && process->error() != QProcess::FailedToStart && process->state() != QProcess::Starting;
  if (!started) throw AppException(QStringLiteral("Cannot start the core: ") + process->errorString());
  VpnLog::log(QStringLiteral("windows: xray.exe spawned (pid %1)").arg(process->processId()));
  // Windows: the job object ends the core with this process (on Linux the child asked already).
  if (!tieToThisProcess(process->processId()))
    VpnLog::warn(QStringLiteral("windows: xray.exe could not be tied to this process's life (pid %1)")
                     .arg(process->processId()));

  // The core's start-up wait runs from here, never shorter than asked; the user's proxy values are
  // read meanwhile rather than before the core starts.
  const auto coreStarted = std::chrono::steady_clock::now();
  co_await _backupSystemProxy(c);
  stillMine();
  co_await waitAtLeast(_options.startupWait - (std::chrono::steady_clock::now() - coreStarted));
  c->startupWait = std::chrono::steady_clock::now() - coreStarted;
  stillMine();

  bool ended = process->state() == QProcess::NotRunning;
  if (!ended) ended = co_await signalOrTimeout(process.get(), std::chrono::milliseconds(1), &QProcess::finished);
  stillMine();

  if (!ended) {
    co_await _applySystemProxy(c);
    stillMine();
    c->checkpoint();
    if (c->proxy.kind != SystemProxyKind::none)
      VpnLog::log(QStringLiteral("windows: system proxy set to 127.0.0.1:10809"));
    c->statsChannel = _createStatsChannel();
    co_return;
  }

  QByteArray bytes;
  bool complete = process->state() == QProcess::NotRunning;
  if (!complete) complete = co_await signalOrTimeout(process.get(), _options.stderrTimeout, &QProcess::finished);
  if (!self) throw ConnectOvertaken();
  if (complete) bytes = process->takeStandardError();
  const QString text = decodeUtf8(bytes);
  VpnLog::warn(QStringLiteral("windows: xray.exe rejected the config — stderr: ") + _lastLines(text));
  QString message = QStringLiteral("Xray core failed to start");
  if (!text.trimmed().isEmpty()) message += QStringLiteral(": ") + _lastLines(text);
  throw AppException(message);
}

void VpnService::_watchExit(const Connection& c, const std::shared_ptr<QProcess>& process) {
  // Weak pointers, because a shared pointer to the process stored in its own signal connection
  // would keep it alive for good. Using the connection as context drops the handler with it.
  std::weak_ptr<VpnConnection> weakConnection = c;
  std::weak_ptr<QProcess> weakProcess = process;
  QObject::connect(process.get(), &QProcess::finished, c.get(),
                   [this, weakConnection, weakProcess](int code, QProcess::ExitStatus) {
                     auto connection = weakConnection.lock();
                     auto p = weakProcess.lock();
                     if (connection && p) _onCoreExited(connection, p, code);
                   });
}

void VpnService::_onCoreExited(const Connection& c, const std::shared_ptr<QProcess>& process, int exitCode) {
  // Its close has taken the process already: not an exit of its own.
  if (c->process != process) return;
  c->process.reset();
  c->exitCode = exitCode;
  VpnLog::warn(QStringLiteral("windows: xray.exe exited on its own (code %1)").arg(exitCode));
  const bool live = _isLive(c);
  c->ended = true;
  if (live && (_status.phase == VpnPhase::connected || _status.phase == VpnPhase::connecting ||
               _status.phase == VpnPhase::lost)) {
    VpnStatus s;
    s.phase = VpnPhase::disconnected;
    s.nodeName = _status.nodeName;
    s.error = exitCode != 0 ? QStringLiteral("Xray core stopped (exit code %1).").arg(exitCode)
                            : QStringLiteral("Xray core stopped.");
    _update(s);
  }
  // Nothing else would release the rest: the phase is no longer one that a disconnect acts on. The
  // proxy is put back only if this connection applied it. A disconnect in progress, or the failing
  // connect, waits for this same close.
  if (!c->disconnectRequested) _releaseAfterExit(c);
}

// The connection is taken by value, so it stays alive until the close and the report are through.
QCoro::Task<void> VpnService::_releaseAfterExit(Connection c) {
  QPointer<VpnService> self(this);
  co_await c->close(true);
  // Usage still queued gets a try now that no timer of this connection will; a failure keeps it.
  if (self) co_await _doReport(c->account);
}

}  // namespace vedovozi
