// Updates: the result of the update check and the service that checks, downloads, verifies and
// installs a new version of the client.
#pragma once

#include "app/models.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace vedovozi {

struct UpdateInfo {
  bool updateAvailable = false;
  bool mandatory = false;
  QString version;
  QString notes;
  QString url;
  // "latest" -> "size_bytes": the archive's size, which caps its download; 0 when not given.
  qint64 sizeBytes = 0;

  bool operator==(const UpdateInfo& other) const = default;

  // The check's answer as a record. Absent or null members take their defaults; a member of the
  // wrong type throws TypeError ("version_code" is only type-checked; a negative "size_bytes"
  // counts as not given).
  static UpdateInfo fromJson(const Json& object);
  // True exactly when the offered version is newer than `runningVersion`.
  bool isActuallyNewer(const QString& runningVersion) const;
  // -1, 0 or +1 over the first three dotted parts; a part that is not a whole integer counts as 0.
  static int _compareVersions(const QString& a, const QString& b);
};

// Everything the service takes from the process and the machine. The defaults are the production
// values; tests replace members through UpdateService::environment().
struct UpdateEnvironment {
  std::function<QString()> apiBase;      // the base every backend call uses
  std::function<QString()> programPath;  // the running executable, as the operating system reports it
  std::function<QString()> tempDir;      // the user's temporary folder
  // The publisher's Ed25519 public key (32 bytes); empty when the build has none.
  std::function<QByteArray()> publicKey;
  std::chrono::milliseconds checkTimeout{8000};
  std::chrono::milliseconds headersTimeout{std::chrono::seconds(900)};
  int maxRedirects = 5;
  // Runs before the installer starts: takes a connection down (proxy restored, usage reported).
  std::function<QCoro::Task<void>()> disconnectVpn;
  // Starts a detached process without standard streams; throws when it cannot be started.
  std::function<void(const QString& program, const QStringList& arguments)> startDetached;
  // Ends the process at once.
  std::function<void(int code)> exitProcess;
};

class UpdateService {
 public:
  using Progress = std::function<void(double fraction, const QString& label)>;

  // Removes what an earlier update left behind (staging folder, script, "*.old" entries of the
  // install folder). Never fails and reports nothing.
  static QCoro::Task<void> cleanup();
  // Asks the backend whether a newer build exists. Never fails: no result on any failure, a neutral
  // record when the offered version is not newer than the running one.
  static QCoro::Task<std::optional<UpdateInfo>> check();
  // Downloads the archive (and its detached signature, beside it as "<archive>.sig") into a fresh
  // folder of its own in the temporary folder, under names of its own, reporting progress after
  // every chunk; gives the archive's path. At most `sizeBytes` when given (the record's size), and
  // never more than kMaxDownloadBytes; a larger answer fails and nothing of it stays.
  static QCoro::Task<QString> download(QString url, Progress onProgress, qint64 sizeBytes = 0);
  // Verifies, unpacks and hands over to the installer script of this platform; on success the
  // process ends inside this call.
  static QCoro::Task<void> install(QString archivePath);
  // The Windows installation: PowerShell script, powershell.exe.
  static QCoro::Task<void> installWindows(QString archivePath);
  // The same installation for POSIX systems: a shell script run by /bin/sh.
  static QCoro::Task<void> _installPosix(QString archivePath);

  static UpdateEnvironment& environment();
  static void resetEnvironmentForTests();

  // The parts, each on its own.
  static QString _checkUrl(const QString& apiBase, const QString& version, const QString& buildNumber);
  // encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay, everything else as %XX of UTF-8.
  static QString _encodeComponent(const QString& text);
  // The download's folder: made afresh by download() in the temporary folder, owner-only, never one
  // that existed before; cleanup() removes those left behind.
  static constexpr const char* kDownloadFolderPrefix = "vedovozi-update-";
  static constexpr const char* kDownloadName = "update.zip";
  static constexpr qint64 kMaxDownloadBytes = qint64(512) * 1024 * 1024;
  // The archive URL with ".sig" appended to its path (query kept).
  static QString _signatureUrl(const QString& url);
  // "0.4 MB" or "12.3 MB / 45.6 MB".
  static QString _progressLabel(qint64 received, qint64 total);
  // The target of an archive entry inside the staging folder; throws AppException for a name that
  // is absolute, names a drive or climbs out of the folder.
  static QString _entryTarget(const QString& stagingDir, const QString& entryName);
  // Verifies the signature and unpacks the archive into a fresh staging folder.
  static void _verifyAndStage(const QString& archivePath, const QString& stagingDir);
  // Fails with a clear text, before anything is staged, when the install folder (or one of its
  // folders the archive writes into) cannot take a new file: a protected program folder.
  static void _checkWritable(const QString& installDir, const QString& stagingDir);
  // The ten-line PowerShell script, LF endings, after a UTF-8 byte order mark (Windows PowerShell
  // 5.1 reads a file without one in the ANSI code page). Every path is written in ASCII: its
  // characters beyond ASCII as [char] codes, single quotes doubled, so that the script reads the
  // same in any code page. Paths go to -LiteralPath and .NET, never to a wildcard parameter.
  static QByteArray _windowsScript(const QString& stagingDir, const QString& installDir,
                                   const QString& programPath, const QString& programName);
  // The POSIX shell script doing the same.
  static QByteArray _posixScript(const QString& stagingDir, const QString& installDir,
                                 const QString& programPath, const QString& programName,
                                 const QString& scriptPath);
  static constexpr const char* kStagingName = "_update_staging";
  static constexpr const char* kWindowsScriptName = "_dedav_update.ps1";
  static constexpr const char* kPosixScriptName = "_dedav_update.sh";
};

}  // namespace vedovozi
