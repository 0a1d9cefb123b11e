#include "app/platform/process_runner.h"

#include <QProcess>
#include <QStandardPaths>

#include "app/platform/signal_wait.h"

#include <qcoro/qcorotask.h>

namespace vedovozi {

std::shared_ptr<ProcessRunner> ProcessRunner::system() {
  static std::shared_ptr<ProcessRunner> runner = std::make_shared<QProcessRunner>();
  return runner;
}

QCoro::Task<ProcessResult> QProcessRunner::run(QString program, QStringList arguments, int timeoutMs) {
  ProcessResult result;
  QString path = program;
  if (!program.contains(QLatin1Char('/')) && !program.contains(QLatin1Char('\\'))) {
    path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) co_return result;
  }
  QProcess process;
  process.setProgram(path);
  process.setArguments(arguments);
  // Our own waits, not QCoro's (signal_wait.h says why).
  const std::chrono::milliseconds timeout(timeoutMs);
  process.start(QIODevice::ReadWrite);
  if (process.state() == QProcess::Starting)
    co_await signalOrTimeout(&process, timeout, &QProcess::started, &QProcess::errorOccurred);
  if (process.error() == QProcess::FailedToStart || process.state() == QProcess::Starting) {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(1000);
    }
    co_return result;
  }
  result.started = true;
  bool finished = process.state() == QProcess::NotRunning;
  if (!finished) finished = co_await signalOrTimeout(&process, timeout, &QProcess::finished);
  if (!finished) {
    process.kill();
    process.waitForFinished(1000);
    result.exitCode = -1;
  } else {
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
  result.standardOutput = process.readAllStandardOutput();
  result.standardError = process.readAllStandardError();
  co_return result;
}

}  // namespace vedovozi
