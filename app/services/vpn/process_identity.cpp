#include "app/services/vpn/process_identity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#ifdef _WIN32
#include "app/platform/win32/winapi.h"
#else
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace vedovozi {

namespace {

#ifndef _WIN32
QByteArray procFile(qint64 pid, const char* name) {
  QFile f(QStringLiteral("/proc/%1/").arg(pid) + QLatin1String(name));
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

// The fields of /proc/PID/stat after the command name (which may hold blanks and parentheses):
// index 0 is field 3 (state).
QList<QByteArray> statFields(qint64 pid) {
  const QByteArray stat = procFile(pid, "stat");
  const qsizetype close = stat.lastIndexOf(')');
  if (close < 0) return {};
  return stat.mid(close + 1).trimmed().split(' ');
}

QString executableOf(qint64 pid) {
  return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}
#endif

bool gone(qint64 pid) {
#ifdef _WIN32
  return !winapi::processAlive(pid);
#else
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A zombie still has its id until its parent reaps it; it holds no ports any more.
  const QList<QByteArray> f = statFields(pid);
  return !f.isEmpty() && f[0] == "Z";
#endif
}

}  // namespace

std::optional<ProcessIdentity> identifyProcess(qint64 pid) {
  if (pid <= 0) return std::nullopt;
  ProcessIdentity out;
  out.pid = pid;
#ifdef _WIN32
  const auto start = winapi::processStartTime(pid);
  if (!start) return std::nullopt;
  out.startTime = static_cast<qint64>(*start);
  out.executable = QString::fromStdWString(winapi::processImagePath(pid));
#else
  const QList<QByteArray> f = statFields(pid);
  if (f.size() < 20 || f[0] == "Z") return std::nullopt;
  bool ok = false;
  out.startTime = f[19].toLongLong(&ok);  // field 22
  if (!ok) return std::nullopt;
  out.executable = executableOf(pid);
#endif
  return out;
}

ProcessIdentity thisProcess() {
  const qint64 pid = QCoreApplication::applicationPid();
  return identifyProcess(pid).value_or(ProcessIdentity{pid, 0, QString()});
}

bool isRunning(const ProcessIdentity& recorded) {
  if (recorded.pid <= 0 || recorded.startTime == 0 || recorded.executable.isEmpty()) return false;
  const auto now = identifyProcess(recorded.pid);
  return now && now->startTime == recorded.startTime && now->executable == recorded.executable;
}

bool killProcess(qint64 pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return false;
#ifdef _WIN32
  if (!winapi::terminateProcess(pid)) return gone(pid);
#else
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return errno == ESRCH;
#endif
  QDeadlineTimer deadline(wait);
  while (!gone(pid)) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(5);
  }
  return true;
}

bool tieToThisProcess(qint64 pid) {
#ifdef _WIN32
  return winapi::endWithThisProcess(pid);
#else
  Q_UNUSED(pid);
  return true;
#endif
}

QList<qint64> leftOverCores(const QString& tempDir) {
  QList<qint64> out;
#ifndef _WIN32
  static const QRegularExpression configName(QStringLiteral("^vedovozi_xray_\\d+\\.json$"));
  const QString temp = QDir(tempDir).absolutePath();
  const QString tempReal = QDir(tempDir).canonicalPath();
  const qint64 self = QCoreApplication::applicationPid();
  const QString selfName = QFileInfo(executableOf(self)).fileName();
  const uint uid = ::getuid();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric || pid == self) continue;
    if (QFileInfo(QStringLiteral("/proc/") + entry).ownerId() != uid) continue;
    const QList<QByteArray> args = procFile(pid, "cmdline").split('\0');
    // "exe run -c FILE" and the empty piece after the last NUL.
    if (args.size() < 4 || args[1] != "run" || (args[2] != "-c" && args[2] != "-config")) continue;
    const QFileInfo config(QString::fromLocal8Bit(args[3]));
    if (!configName.match(config.fileName()).hasMatch()) continue;
    const QString dir = config.absolutePath();
    if (dir != temp && (tempReal.isEmpty() || QDir(dir).canonicalPath() != tempReal)) continue;
    const QList<QByteArray> f = statFields(pid);
    if (f.size() < 20 || f[0] == "Z") continue;
    const qint64 parent = f[1].toLongLong();  // field 4
    if (parent == self) continue;
    // Another instance of this program that is still running owns its core (by the program's name:
    // a second installation in another folder is an instance too).
    if (parent > 1 && !selfName.isEmpty() && QFileInfo(executableOf(parent)).fileName() == selfName) continue;
    out.append(pid);
  }
#else
  Q_UNUSED(tempDir);
#endif
  return out;
}

}  // namespace vedovozi
