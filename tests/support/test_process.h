// Ending another process by its id, as a crash or the system would.
#pragma once

#include <QtGlobal>

#ifdef _WIN32
#include <QProcess>
#include <QStringList>
#else
#include <sys/types.h>

#include <csignal>
#endif

namespace vedovozi::test {

// `hard`: SIGKILL (on Windows TerminateProcess, through taskkill /F); otherwise SIGTERM (on Windows
// a close request, which a console program may ignore). False when the signal could not be sent.
inline bool endProcess(qint64 pid, bool hard = true) {
  if (pid <= 0) return false;
#ifdef _WIN32
  QStringList args{QStringLiteral("/PID"), QString::number(pid)};
  if (hard) args.prepend(QStringLiteral("/F"));
  return QProcess::execute(QStringLiteral("taskkill"), args) == 0;
#else
  return ::kill(static_cast<pid_t>(pid), hard ? SIGKILL : SIGTERM) == 0;
#endif
}

}  // namespace vedovozi::test
