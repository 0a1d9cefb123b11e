// The proxy core as a child process: finding the executable, writing its configuration, starting
// it, and watching it end.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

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

}  // namespace vedovozi
