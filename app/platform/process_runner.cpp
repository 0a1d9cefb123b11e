#include "app/platform/process_runner.h"

#include <QProcess>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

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
  auto coproc = qCoro(process);
  const bool started = co_await coproc.start(QIODevice::ReadWrite, std::chrono::milliseconds(timeoutMs));
  if (!started) co_return result;
  result.started = true;
  const bool finished = co_await coproc.waitForFinished(std::chrono::milliseconds(timeoutMs));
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
