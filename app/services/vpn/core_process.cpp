#include "app/services/vpn/core_process.h"

#include "app/errors.h"
#include "app/platform/signal_wait.h"
#include "app/services/vpn/process_identity.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>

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
  qsizetype cut = _tail.size() - kStderrTail;
  // Never start the kept text inside a UTF-8 sequence.
  while (cut < _tail.size() && (static_cast<unsigned char>(_tail[cut]) & 0xC0) == 0x80) ++cut;
  _tail.remove(0, cut);
}

QByteArray CoreProcess::takeStandardError() {
  _keepError(readAllStandardError());
  QByteArray out = std::move(_tail);
  _tail.clear();
  return out;
}

void writePrivateFile(const QString& path, const QByteArray& bytes) {
  QFile::remove(path);
  QFile file(path);
  // Created with owner-only permissions from the start, so the credentials are never readable by others.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw AppException(
        QStringLiteral("Cannot write the core configuration %1: %2").arg(native(path), file.errorString()));
  if (file.write(bytes) != bytes.size() || !file.flush())
    throw AppException(
        QStringLiteral("Cannot write the core configuration %1: %2").arg(native(path), file.errorString()));
  file.close();
}

Core::Core(Setup setup) : _setup(std::move(setup)) {}

Core::~Core() {
  stopNow();
}

QString Core::find(const QString& corePath, const QString& programDir) {
  if (!corePath.isEmpty()) {
    if (QFileInfo(corePath).isFile()) return corePath;
    throw AppException(kNotFound);
  }
  const QString exe = QString::fromLatin1(kCoreExecutable);
  const QDir program(programDir.isEmpty() ? QCoreApplication::applicationDirPath() : programDir);
  // Only the program's own folder: a core planted in the current working folder (a downloads
  // folder the program was started from, say) must never run.
  const QStringList candidates{
      program.filePath(exe),
      program.filePath(QStringLiteral("xray/") + exe),
  };
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  throw AppException(kNotFound);
}

QString Core::lastLines(const QString& text) {
  const QString trimmed = text.trimmed();
  const QStringList pieces = trimmed.split(QLatin1Char('\n'));
  if (pieces.size() > 3) return pieces.mid(pieces.size() - 3).join(QStringLiteral(" | "));
  return trimmed;
}

void Core::writeConfiguration(const Json& config, qint64 nowMs) {
  const QString path = QDir(_setup.tempDir)
                           .filePath(QStringLiteral("vedovozi_xray_") + QString::number(nowMs) +
                                     QStringLiteral(".json"));
  _configFile = path;
  writePrivateFile(path, QByteArray::fromStdString(serializeXrayConfig(config)));
  VpnLog::log(QStringLiteral("windows: config written to ") + native(path));
}

QCoro::Task<void> Core::spawn(QString exe) {
  QPointer<Core> self(this);
  std::shared_ptr<CoreProcess> process(new CoreProcess, [](CoreProcess* p) {
    p->disconnect();
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(1000);
    }
    p->deleteLater();
  });
  process->setProgram(exe);
  process->setArguments({QStringLiteral("run"), QStringLiteral("-c"), _configFile.value_or(QString())});
  _child = process;
  _held = true;
  _spawned = true;
  // The exit watch: an exit after stop() took the process is not one of its own.
  QObject::connect(process.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus) {
    if (!_held) return;
    _held = false;
    _endedByItself = true;
    _exitCode = code;
    VpnLog::warn(QStringLiteral("windows: xray.exe exited on its own (code %1)").arg(code));
    Q_EMIT exitedByItself(code);
  });
  process->start(QIODevice::ReadWrite);
  // Our own waits throughout, not QCoro's (app/platform/signal_wait.h says why).
  bool started = process->state() != QProcess::NotRunning;
  if (process->state() == QProcess::Starting)
    started = co_await signalOrTimeout(process.get(), std::chrono::seconds(30), &QProcess::started,
                                       &QProcess::errorOccurred);
  if (!self) co_return;
  started = started && process->error() != QProcess::FailedToStart && process->state() != QProcess::Starting;
  if (!started) throw AppException(QStringLiteral("Cannot start the core: ") + process->errorString());
  VpnLog::log(QStringLiteral("windows: xray.exe spawned (pid %1)").arg(process->processId()));
  // Windows: the job object ends the core with this process (on Linux the child asked already).
  if (!tieToThisProcess(process->processId()))
    VpnLog::warn(QStringLiteral("windows: xray.exe could not be tied to this process's life (pid %1)")
                     .arg(process->processId()));
}

QCoro::Task<bool> Core::endedWithin(std::chrono::milliseconds wait) {
  std::shared_ptr<CoreProcess> process = _child;
  if (!process || process->state() == QProcess::NotRunning) co_return true;
  co_return co_await signalOrTimeout(process.get(), wait, &QProcess::finished);
}

QCoro::Task<QString> Core::rejection() {
  std::shared_ptr<CoreProcess> process = _child;
  QByteArray bytes;
  if (process) {
    bool complete = process->state() == QProcess::NotRunning;
    if (!complete) complete = co_await signalOrTimeout(process.get(), _setup.stderrTimeout, &QProcess::finished);
    if (complete) bytes = process->takeStandardError();
  }
  const QString text = decodeUtf8(bytes);
  VpnLog::warn(QStringLiteral("windows: xray.exe rejected the config — stderr: ") + lastLines(text));
  QString message = QStringLiteral("Xray core failed to start");
  if (!text.trimmed().isEmpty()) message += QStringLiteral(": ") + lastLines(text);
  co_return message;
}

void Core::detach() {
  if (_held) _stopping = _child;
  _held = false;
}

QCoro::Task<void> Core::stop() {
  detach();
  std::shared_ptr<CoreProcess> core = std::move(_stopping);
  _stopping.reset();
  if (core) {
    core->kill();
    if (core->state() != QProcess::NotRunning)
      co_await signalOrTimeout(core.get(), std::chrono::seconds(3), &QProcess::finished);
  }
  _removeConfiguration();
}

void Core::stopNow() {
  detach();
  if (auto p = std::move(_stopping)) {
    p->disconnect();
    p->kill();
    p->waitForFinished(2000);
  }
  _stopping.reset();
  _child.reset();
  _removeConfiguration();
}

void Core::_removeConfiguration() {
  if (_configFile) QFile::remove(*_configFile);
  _configFile.reset();
}

}  // namespace vedovozi
