// Runs outside programs (reg, gsettings, ...) found through the search path, without a shell.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vedovozi {

struct ProcessResult {
  bool started = false;  // false: the program was not found or could not be started
  int exitCode = -1;
  QByteArray standardOutput;
  QByteArray standardError;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (a bare name is looked up on PATH) with exactly `arguments` and waits for it.
  virtual QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int timeoutMs = 30000) = 0;

  static std::shared_ptr<ProcessRunner> system();
};

class QProcessRunner : public ProcessRunner {
 public:
  QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int timeoutMs = 30000) override;
};

}  // namespace vedovozi
