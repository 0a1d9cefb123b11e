// The proxy core as a child process: finding the executable beside the program, writing its
// configuration file, starting it, watching it end, and tying its life to the client's (the
// parent-death signal on Linux, the job object on Windows). A Core is one connection's core; it
// owns the process and the file and releases both.
#pragma once

#include "app/models.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace vedovozi {

#ifdef _WIN32
inline constexpr const char* kCoreExecutable = "xray.exe";
#else
inline constexpr const char* kCoreExecutable = "xray";
#endif

// The core process. Both output pipes are drained for its whole life, so that it can never block
// on a full pipe; the last few KB of its standard error are kept for the failure report.
class CoreProcess : public QProcess {
 public:
  static constexpr qsizetype kStderrTail = 8 * 1024;

  explicit CoreProcess(QObject* parent = nullptr);
  // The kept tail of standard error followed by whatever is still unread.
  QByteArray takeStandardError();
  qint64 discardedOutput() const { return _discarded; }

 private:
  void _keepError(const QByteArray& bytes);
  QByteArray _tail;
  qint64 _discarded = 0;
};

// Writes the configuration, readable and writable by the current user only (it holds the node's
// credentials). Replaces an existing file. Throws AppException.
void writePrivateFile(const QString& path, const QByteArray& bytes);

class Core : public QObject {
  Q_OBJECT

 public:
  struct Setup {
    QString corePath;    // non-empty: this core instead of the search
    QString programDir;  // empty: the running program's folder
    QString tempDir;     // where the configuration file goes
    std::chrono::milliseconds stderrTimeout{500};
  };

  explicit Core(Setup setup);
  ~Core() override;

  // The core executable: `corePath` when given, else beside the program (or in its xray/ folder),
  // never anywhere else. Throws AppException with the user's text when there is none.
  static QString find(const QString& corePath, const QString& programDir);
  // The last three lines of the core's error output, joined.
  static QString lastLines(const QString& text);

  // <tempDir>/vedovozi_xray_<nowMs>.json, owner-only. Throws AppException.
  void writeConfiguration(const Json& config, qint64 nowMs);
  const std::optional<QString>& configFile() const { return _configFile; }
  // Starts the core on the configuration file and waits until it runs. Throws AppException.
  QCoro::Task<void> spawn(QString exe);

  bool spawned() const { return _spawned; }
  // The process is held: started, and neither ended by itself nor stopped.
  bool held() const { return _held; }
  bool running() const { return _held && _child && _child->state() != QProcess::NotRunning; }
  // It was started and has ended by itself (its exit was announced with exitedByItself).
  bool endedByItself() const { return _spawned && _endedByItself; }
  int exitCode() const { return _exitCode; }
  qint64 pid() const { return _held && _child ? _child->processId() : 0; }
  qint64 discardedOutput() const { return _held && _child ? _child->discardedOutput() : 0; }

  // True when the core has ended, or ends within `wait`.
  QCoro::Task<bool> endedWithin(std::chrono::milliseconds wait);
  // The core ended during its start-up: logs its error output and returns the failure's text.
  // Throws AppException when that output is not UTF-8.
  QCoro::Task<QString> rejection();

  // Lets go of the process: its exit from now on is not announced.
  void detach();
  // Kills the core (detached first if need be) and waits up to 3 s, then deletes the file.
  QCoro::Task<void> stop();
  // At once, without waiting on the event loop (the engine is going away).
  void stopNow();

 Q_SIGNALS:
  void exitedByItself(int exitCode);

 private:
  void _removeConfiguration();

  Setup _setup;
  std::shared_ptr<CoreProcess> _child;
  std::shared_ptr<CoreProcess> _stopping;  // detached, not yet stopped
  std::optional<QString> _configFile;
  bool _spawned = false;
  bool _held = false;
  bool _endedByItself = false;
  int _exitCode = 0;
};

}  // namespace vedovozi
