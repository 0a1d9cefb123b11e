#include "app/services/update_service.h"

#include "app/errors.h"
#include "app/services/api_service.h"
#include "app/services/app_info.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "wire/crypto.h"

#include <vedovozi_build_config.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>
#endif

namespace vedovozi {

namespace {

constexpr qint64 kMiB = 1048576;
// A detached Ed25519 signature is 64 bytes; anything much larger is not one.
constexpr qint64 kMaxSignatureBytes = 4096;

#ifdef _WIN32
constexpr QChar kSep = QLatin1Char('\\');
#else
constexpr QChar kSep = QLatin1Char('/');
#endif

QString defaultProgramPath() {
#ifdef _WIN32
  // The path exactly as Windows reports it: the installer script compares it with the processes' paths.
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) break;
    if (n < path.size()) return QString::fromWCharArray(path.data(), static_cast<qsizetype>(n));
    if (path.size() > 32768) break;
    path.resize(path.size() * 2);
  }
  return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
#else
  return QCoreApplication::applicationFilePath();
#endif
}

QByteArray buildPublicKey() {
  const auto key = wire::base64Decode(build::kUpdatePubKeyB64);
  if (!key || key->size() != 32) return {};
  return QByteArray(reinterpret_cast<const char*>(key->data()), static_cast<qsizetype>(key->size()));
}

void startDetachedProcess(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (!process.startDetached())
    throw AppException(QStringLiteral("Cannot start %1: %2").arg(program, process.errorString()));
}

UpdateEnvironment productionEnvironment() {
  UpdateEnvironment env;
  env.apiBase = [] { return ApiService::instance().apiBase(); };
  env.programPath = defaultProgramPath;
  env.tempDir = [] { return QStandardPaths::writableLocation(QStandardPaths::TempLocation); };
  env.publicKey = buildPublicKey;
  env.disconnectVpn = []() -> QCoro::Task<void> {
    VpnService& vpn = VpnService::instance();
    if (vpn.isConnected()) co_await vpn.disconnect();
  };
  env.startDetached = startDetachedProcess;
  env.exitProcess = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return env;
}

// The folder part of a path: up to the last separator of this platform.
QString folderOf(const QString& path) {
  qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
#ifdef _WIN32
  cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
#endif
  return cut < 0 ? QString() : path.left(cut);
}

QString fileNameOf(const QString& path) {
  const QString folder = folderOf(path);
  return path.mid(folder.size() + 1);
}

struct InstallPaths {
  QString program;
  QString installDir;
  QString programName;
  QString stagingDir;
};

InstallPaths installPaths() {
  InstallPaths p;
  p.program = UpdateService::environment().programPath();
  p.installDir = folderOf(p.program);
  p.programName = fileNameOf(p.program);
  p.stagingDir = p.installDir + kSep + QLatin1String(UpdateService::kStagingName);
  return p;
}

// A reply failed below HTTP: no status line at all, or the transfer broke off.
bool hasStatus(const QNetworkReply& reply) {
  return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

int statusOf(const QNetworkReply& reply) {
  return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QNetworkRequest plainGet(const QString& url) {
  QNetworkRequest request{QUrl(url)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(UpdateService::environment().maxRedirects);
  return request;
}

// A network manager for one request, released once the event loop is back (its reply may still be
// inside the signal that resumed us).
using Client = std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager*)>;
Client newClient() {
  return Client(new QNetworkAccessManager(), [](QNetworkAccessManager* m) { m->deleteLater(); });
}

bool removeEntry(const QString& path) {
  const QFileInfo info(path);
  // A link is removed itself; what it points at is not ours.
  if (info.isSymLink() || info.isJunction() || !info.isDir()) return QFile::remove(path);
  return QDir(path).removeRecursively();
}

// A PowerShell expression of ASCII characters only whose value is `text`: runs of ASCII in single
// quotes (a quote doubled), each other UTF-16 unit as + [char]0xXXXX. It starts with a quoted text,
// so that + joins text rather than adding character codes. A plain ASCII path stays 'path'.
QString powerShellText(const QString& text) {
  QString out = QStringLiteral("'");
  bool open = true;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u >= 0x20 && u < 0x7F) {
      if (!open) out += QStringLiteral(" + '");
      open = true;
      out += c;
      if (c == QLatin1Char('\'')) out += c;
      continue;
    }
    if (open) out += QLatin1Char('\'');
    open = false;
    out += QStringLiteral(" + [char]0x") +
           QStringLiteral("%1").arg(static_cast<unsigned>(u), 4, 16, QLatin1Char('0')).toUpper();
  }
  if (open) out += QLatin1Char('\'');
  return out;
}

// The same where a single value is expected (after -eq): in parentheses when it is a sum.
QString powerShellValue(const QString& text) {
  const QString expression = powerShellText(text);
  return expression.contains(QLatin1String(" + [char]")) ? QLatin1Char('(') + expression + QLatin1Char(')')
                                                         : expression;
}

QString quotedShell(const QString& text) {
  QString inner = text;
  inner.replace(QLatin1String("'"), QLatin1String("'\\''"));
  return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QByteArray readWhole(const QString& path, std::optional<qint64> limit = std::nullopt) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw AppException(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
  if (limit && file.size() > *limit) return {};
  return file.readAll();
}

void writeWhole(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw AppException(QStringLiteral("Cannot create file %1").arg(path));
  if (file.write(bytes) != bytes.size() || !file.flush())
    throw AppException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

bool verifySignature(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  auto span = [](const QByteArray& b) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.constData()),
                                         static_cast<std::size_t>(b.size()));
  };
  try {
    return wire::ed25519Verify(span(publicKey), span(message), span(signature));
  } catch (const std::exception&) {
    return false;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

QString zipErrorText(zip_error_t* error) {
  return QString::fromUtf8(zip_error_strerror(error));
}

}  // namespace

// ---- The record and the version rule ----

UpdateInfo UpdateInfo::fromJson(const Json& object) {
  Json latest = Json::object();
  if (auto it = object.find("latest"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) throw TypeError(QStringLiteral("\"latest\" must be an object"));
    latest = *it;
  }
  UpdateInfo info;
  info.updateAvailable = json::boolOr(object, "update_available", false);
  info.mandatory = json::boolOr(object, "mandatory", false);
  info.version = json::stringOr(latest, "version", QString());
  json::intOr(latest, "version_code", 0);
  info.notes = json::stringOr(latest, "notes", QString());
  info.url = json::stringOr(latest, "url", QString());
  info.sizeBytes = std::max<qint64>(0, json::intOr(latest, "size_bytes", 0));
  return info;
}

bool UpdateInfo::isActuallyNewer(const QString& runningVersion) const {
  return _compareVersions(version, runningVersion) > 0;
}

int UpdateInfo::_compareVersions(const QString& a, const QString& b) {
  auto parts = [](const QString& text) {
    QList<qint64> numbers;
    for (const QString& part : text.split(QLatin1Char('.'))) {
      bool ok = false;
      // The whole part or nothing: "3-beta", "rc1", "v1" and "" count as 0.
      const qint64 n = part.toLongLong(&ok, 10);
      const bool plain = ok && !part.isEmpty() && !part.front().isSpace() && !part.back().isSpace();
      numbers.append(plain ? n : 0);
    }
    while (numbers.size() < 3) numbers.append(0);
    return numbers;
  };
  const QList<qint64> x = parts(a);
  const QList<qint64> y = parts(b);
  for (int i = 0; i < 3; ++i) {
    if (x[i] > y[i]) return 1;
    if (x[i] < y[i]) return -1;
  }
  return 0;
}

// ---- Environment ----

UpdateEnvironment& UpdateService::environment() {
  static UpdateEnvironment env = productionEnvironment();
  return env;
}

void UpdateService::resetEnvironmentForTests() {
  environment() = productionEnvironment();
}

// ---- The check ----

QString UpdateService::_encodeComponent(const QString& text) {
  return QString::fromLatin1(text.toUtf8().toPercentEncoding(QByteArrayLiteral("!*'()")));
}

QString UpdateService::_checkUrl(const QString& apiBase, const QString& version, const QString& buildNumber) {
  return apiBase + QStringLiteral("/api/v1/updates/check?platform=") + QStringLiteral("windows") +
         QStringLiteral("&version=") + _encodeComponent(version) + QStringLiteral("&build=") +
         _encodeComponent(buildNumber);
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check() {
  try {
    const UpdateEnvironment& env = environment();
    const QString running = AppInfo::version();
    const QString url = _checkUrl(env.apiBase(), running, AppInfo::buildNumber());
    VpnLog::log(QStringLiteral("update check: ") + url);

    Client http = newClient();
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        http->get(plainGet(url)), [](QNetworkReply* r) { r->deleteLater(); });
    // One limit for the whole exchange: connecting, status, headers and body.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
    QObject::connect(&limit, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
      timedOut = true;
      r->abort();
    });
    limit.start(env.checkTimeout);
    co_await reply.get();
    limit.stop();
    if (timedOut)
      throw AppException(QStringLiteral("No answer within %1 s").arg(env.checkTimeout.count() / 1000.0));
    if (!hasStatus(*reply)) throw NetworkError(reply->errorString());

    const int status = statusOf(*reply);
    VpnLog::log(QStringLiteral("update check: status=") + QString::number(status));
    if (status != 200) co_return std::nullopt;
    if (reply->error() != QNetworkReply::NoError) throw NetworkError(reply->errorString());

    const QString text =
        ApiService::_decodeBody(reply->readAll(), reply->rawHeader(QByteArrayLiteral("Content-Type")));
    Json body;
    try {
      const QByteArray utf8 = text.toUtf8();
      body = Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const Json::parse_error& e) {
      throw NetworkError(QStringLiteral("The reply is not valid JSON: ") + QString::fromUtf8(e.what()));
    }
    VpnLog::log(QStringLiteral("update check: body=") + QString::fromStdString(body.dump()));
    if (!body.is_object()) co_return std::nullopt;

    UpdateInfo info = UpdateInfo::fromJson(body);
    if (info.updateAvailable && !info.isActuallyNewer(running)) {
      VpnLog::log(QStringLiteral("update check: server says update available but version ") + info.version +
                  QStringLiteral(" is not newer than ") + running + QStringLiteral(", ignoring"));
      co_return UpdateInfo{};
    }
    co_return info;
  } catch (const std::exception& e) {
    VpnLog::error(QStringLiteral("update check failed"), e);
  }
  co_return std::nullopt;
}

// ---- The download ----

QString UpdateService::_signatureUrl(const QString& url) {
  QUrl u(url);
  u.setPath(u.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::TolerantMode);
  return u.toString(QUrl::FullyEncoded);
}

QString UpdateService::_progressLabel(qint64 received, qint64 total) {
  QString label = QString::number(static_cast<double>(received) / kMiB, 'f', 1) + QStringLiteral(" MB");
  if (total >= 1)
    label += QStringLiteral(" / ") + QString::number(static_cast<double>(total) / kMiB, 'f', 1) +
             QStringLiteral(" MB");
  return label;
}

namespace {

// The detached signature beside the archive. Any failure leaves no signature file, so that the
// installation refuses the archive with the verification error.
QCoro::Task<void> fetchSignature(QString url, QString path) {
  try {
    Client http = newClient();
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        http->get(plainGet(url)), [](QNetworkReply* r) { r->deleteLater(); });
    QObject context;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &context, [r = reply.get()] { r->abort(); });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &context,
                     [r = reply.get()](qint64 received, qint64) {
                       if (received > kMaxSignatureBytes) r->abort();
                     });
    limit.start(UpdateService::environment().headersTimeout);
    co_await reply.get();
    const int status = statusOf(*reply);
    if (reply->error() != QNetworkReply::NoError || status != 200) {
      VpnLog::warn(QStringLiteral("update: no signature for the archive (%1)")
                       .arg(hasStatus(*reply) ? QStringLiteral("HTTP ") + QString::number(status)
                                              : reply->errorString()));
      co_return;
    }
    const QByteArray signature = reply->readAll();
    if (signature.size() > kMaxSignatureBytes) co_return;
    writeWhole(path, signature);
  } catch (const std::exception& e) {
    VpnLog::warn(QStringLiteral("update: the signature could not be saved: ") + errorText(e));
  }
}

}  // namespace

QCoro::Task<QString> UpdateService::download(QString url, Progress onProgress, qint64 sizeBytes) {
  const UpdateEnvironment& env = environment();
  // The record's size (from the same plain-HTTP answer) is only an upper bound: the signature
  // decides. It keeps a hostile answer from filling the disk or the memory the verification uses.
  const qint64 limit = sizeBytes > 0 ? std::min(sizeBytes, kMaxDownloadBytes) : kMaxDownloadBytes;
  // A folder made for this download (owner-only, a name nobody could have planted) and names of our
  // own in it: nothing the server names is written, and no file of the user's is replaced.
  QTemporaryDir folderMaker(env.tempDir() + QLatin1Char('/') + QLatin1String(kDownloadFolderPrefix) +
                            QStringLiteral("XXXXXX"));
  if (!folderMaker.isValid())
    throw AppException(
        QStringLiteral("Cannot create file in %1: %2").arg(env.tempDir(), folderMaker.errorString()));
  const QString folder = folderMaker.path();
  const QString path = folder + QLatin1Char('/') + QLatin1String(kDownloadName);
  const QString signaturePath = path + QStringLiteral(".sig");

  Client http = newClient();
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(http->get(plainGet(url)),
                                                                 [](QNetworkReply* r) { r->deleteLater(); });
  QNetworkReply* r = reply.get();

  // Connections live as long as this frame.
  QObject context;
  QFile file(path);
  std::optional<QString> failure;
  bool timedOut = false;
  qint64 total = 0;
  qint64 received = 0;
  const QString tooLarge =
      QStringLiteral("The update is larger than announced (more than %1 bytes); it was not kept.").arg(limit);

  QTimer headers;
  headers.setSingleShot(true);
  headers.setTimerType(Qt::PreciseTimer);
  QObject::connect(&headers, &QTimer::timeout, &context, [&] {
    timedOut = true;
    r->abort();
  });
  QObject::connect(r, &QNetworkReply::metaDataChanged, &context, [&] {
    if (hasStatus(*r) && !isRedirect(statusOf(*r))) headers.stop();
  });

  auto statusFailure = [&] { return failure && failure->startsWith(QLatin1String("Download failed")); };
  // The status is judged before the file is opened; the file is opened once, on the first chunk
  // or at the end for an empty body.
  auto begin = [&]() -> bool {
    if (failure) return false;
    if (file.isOpen()) return true;
    headers.stop();
    const int status = statusOf(*r);
    if (status != 200) {
      // The body of a refusal is read and dropped; an abort here would race Qt's own error report.
      failure = QStringLiteral("Download failed (HTTP %1)").arg(status);
      return false;
    }
    total = std::max<qint64>(0, r->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    if (total > limit) {
      failure = tooLarge;
      return false;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      failure = QStringLiteral("Cannot create file %1: %2").arg(path, file.errorString());
      return false;
    }
    return true;
  };
  auto chunk = [&] {
    if (!begin()) {
      r->readAll();
      if (!statusFailure()) r->abort();
      return;
    }
    const QByteArray data = r->readAll();
    if (data.isEmpty()) return;
    if (data.size() > limit - received) {
      failure = tooLarge;
      r->abort();
      return;
    }
    if (file.write(data) != data.size()) {
      failure = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
      r->abort();
      return;
    }
    received += data.size();
    const double fraction = total >= 1 ? static_cast<double>(received) / static_cast<double>(total) : 0.0;
    if (onProgress) onProgress(fraction, _progressLabel(received, total));
  };
  QObject::connect(r, &QNetworkReply::readyRead, &context, chunk);
  // Qt buffers what arrives between two reads; a bounded buffer keeps a fast sender from filling
  // the memory while the file is written.
  r->setReadBufferSize(4 * kMiB);

  headers.start(env.headersTimeout);
  co_await r;
  headers.stop();

  // Whatever fails takes the folder with it: nothing half-downloaded stays.
  std::optional<QString> error = failure;
  bool network = false;  // a transport failure rather than one of ours
  if (!error && timedOut)
    error = QStringLiteral("No answer from the update server within %1 s")
                .arg(env.headersTimeout.count() / 1000.0);
  if (!error && !hasStatus(*r)) {
    error = r->errorString();
    network = true;
  }
  if (!error && statusOf(*r) != 200) error = QStringLiteral("Download failed (HTTP %1)").arg(statusOf(*r));
  if (!error && r->error() != QNetworkReply::NoError) {
    error = r->errorString();
    network = true;
  }
  if (!error) {
    chunk();  // what is left, and the file of an empty body
    error = failure;
  }
  if (!error && !file.flush()) error = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
  file.close();
  if (error) {
    folderMaker.remove();
    if (network) throw NetworkError(*error);
    throw AppException(*error);
  }

  co_await fetchSignature(_signatureUrl(url), signaturePath);
  folderMaker.setAutoRemove(false);
  co_return path;
}

// ---- Installation ----

QString UpdateService::_entryTarget(const QString& stagingDir, const QString& entryName) {
  auto refuse = [&entryName] {
    throw AppException(QStringLiteral("The update package holds an entry outside its folder: ") + entryName);
  };
  if (entryName.startsWith(QLatin1Char('/')) || entryName.startsWith(QLatin1Char('\\'))) refuse();
  if (entryName.size() >= 2 && entryName[1] == QLatin1Char(':') && entryName[0].isLetter()) refuse();
  // Both separators count: Windows takes either, and an archive made there may use "\".
  QStringList kept;
  for (const QString& part : entryName.split(QRegularExpression(QStringLiteral("[/\\\\]")))) {
    if (part.isEmpty() || part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (kept.isEmpty()) refuse();
      kept.removeLast();
      continue;
    }
    kept.append(part);
  }
  if (kept.isEmpty()) return stagingDir;
  return stagingDir + kSep + kept.join(kSep);
}

void UpdateService::_verifyAndStage(const QString& archivePath, const QString& stagingDir) {
  // Verification comes first and covers exactly the bytes that are unpacked below.
  const QByteArray archive = readWhole(archivePath, kMaxDownloadBytes);
  const QString signaturePath = archivePath + QStringLiteral(".sig");
  const QByteArray signature =
      QFileInfo::exists(signaturePath) ? readWhole(signaturePath, kMaxSignatureBytes) : QByteArray();
  const QByteArray key = environment().publicKey();
  if (!verifySignature(key, archive, signature)) {
    QFile::remove(archivePath);
    QFile::remove(signaturePath);
    QDir().rmdir(folderOf(archivePath));  // the download's own folder, when nothing else is in it
    QString why;
    if (key.isEmpty())
      why = QStringLiteral("this build holds no key to check it with");
    else if (signature.isEmpty())
      why = QStringLiteral("it carries no signature");
    else
      why = QStringLiteral("its signature does not match the publisher's key");
    throw AppException(QStringLiteral("The update package failed verification: ") + why + QLatin1Char('.'));
  }

  if (QFileInfo(stagingDir).exists() || QFileInfo(stagingDir).isSymLink()) {
    if (!removeEntry(stagingDir)) throw AppException(QStringLiteral("Cannot remove folder ") + stagingDir);
  }
  if (!QDir().mkpath(stagingDir)) throw AppException(QStringLiteral("Cannot create folder ") + stagingDir);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(archive.constData(), static_cast<zip_uint64_t>(archive.size()), 0, &error);
  if (!source) {
    const QString text = zipErrorText(&error);
    zip_error_fini(&error);
    throw AppException(text);
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    zip_source_free(source);
    const QString text = zipErrorText(&error);
    zip_error_fini(&error);
    throw AppException(text);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (!rawName) throw AppException(QString::fromUtf8(zip_strerror(zip.get())));
    const QString name = QString::fromUtf8(rawName);
    const QString target = _entryTarget(stagingDir, name);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes);
    const bool unixMode = opsys == ZIP_OPSYS_UNIX;
    const bool directory = name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\')) ||
                           (unixMode && ((attributes >> 16) & 0170000) == 0040000) ||
                           (!unixMode && (attributes & 0x10) != 0);
    if (directory) {
      if (!QDir().mkpath(target)) throw AppException(QStringLiteral("Cannot create folder ") + target);
      continue;
    }
    QDir().mkpath(folderOf(target));
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
      throw AppException(QStringLiteral("Cannot create file ") + target);
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry) throw AppException(QString::fromUtf8(zip_strerror(zip.get())));
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
      if (n < 0) throw AppException(QString::fromUtf8(zip_file_strerror(entry.get())));
      if (n == 0) break;
      if (out.write(buffer, n) != n)
        throw AppException(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    }
    if (!out.flush())
      throw AppException(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
#ifndef _WIN32
    // The program and its helpers must stay runnable: the execute bits travel in the archive.
    if (unixMode && ((attributes >> 16) & 0111) != 0)
      out.setPermissions(out.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                         QFileDevice::ExeOther);
#endif
  }
}

QByteArray UpdateService::_windowsScript(const QString& stagingDir, const QString& installDir,
                                         const QString& programPath, const QString& programName) {
  // Line 7 lists the staging folder literally instead of expanding "$src\*" (a "[" in the path is a
  // wildcard there); line 10 starts the program through .NET, as Start-Process resolves its path
  // and the working folder as wildcards in PowerShell 5.1.
  const QString text =
      QStringLiteral("Start-Sleep -Milliseconds 900\n") + QStringLiteral("$src = ") +
      powerShellText(stagingDir) + QStringLiteral("\n") + QStringLiteral("$app = ") +
      powerShellText(installDir) + QStringLiteral("\n") +
      QStringLiteral("$proc = Get-Process | Where-Object { $_.Path -eq ") + powerShellValue(programPath) +
      QStringLiteral(" }\n") + QStringLiteral("if ($proc) { $proc | Stop-Process -Force }\n") +
      QStringLiteral("Start-Sleep -Milliseconds 500\n") +
      QStringLiteral(
          "Get-ChildItem -LiteralPath $src -Force | Copy-Item -Destination $app -Recurse -Force\n") +
      QStringLiteral("Remove-Item -LiteralPath $src -Recurse -Force -ErrorAction SilentlyContinue\n") +
      QStringLiteral(
          "Remove-Item -LiteralPath $MyInvocation.MyCommand.Path -Force -ErrorAction SilentlyContinue\n") +
      QStringLiteral("[void][Diagnostics.Process]::Start([IO.Path]::Combine($app, ") +
      powerShellText(programName) + QStringLiteral("))\n");
  return QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
}

QByteArray UpdateService::_posixScript(const QString& stagingDir, const QString& installDir,
                                       const QString& programPath, const QString& programName,
                                       const QString& scriptPath) {
  // The same steps and waits as the PowerShell script; every path is one single-quoted word.
  const QString text =
      QStringLiteral("#!/bin/sh\n") + QStringLiteral("sleep 0.9 2>/dev/null || sleep 1\n") +
      QStringLiteral("src=") + quotedShell(stagingDir) + QLatin1Char('\n') + QStringLiteral("app=") +
      quotedShell(installDir) + QLatin1Char('\n') + QStringLiteral("prog=") + quotedShell(programPath) +
      QLatin1Char('\n') +
      QStringLiteral(
          "for p in /proc/[0-9]*; do if [ \"$(readlink \"$p/exe\" 2>/dev/null)\" = \"$prog\" ]; "
          "then kill -9 \"${p#/proc/}\" 2>/dev/null; fi; done\n") +
      QStringLiteral("sleep 0.5 2>/dev/null || sleep 1\n") + QStringLiteral("cp -Rf \"$src/.\" \"$app/\"\n") +
      QStringLiteral("rm -rf \"$src\"\n") + QStringLiteral("rm -f ") + quotedShell(scriptPath) +
      QLatin1Char('\n') + QStringLiteral("\"$app\"/") + quotedShell(programName) +
      QStringLiteral(" </dev/null >/dev/null 2>&1 &\n");
  return text.toUtf8();
}

QCoro::Task<void> UpdateService::install(QString archivePath) {
#ifdef _WIN32
  co_await installWindows(std::move(archivePath));
#else
  co_await _installPosix(std::move(archivePath));
#endif
}

namespace {

// Steps shared by both platforms after the script is written: the connection goes down first
// (proxy restored, last usage reported), then the script starts and the process ends.
QCoro::Task<void> handOver(QString program, QStringList arguments) {
  UpdateEnvironment& env = UpdateService::environment();
  VpnLog::log(QStringLiteral("update: starting the installer"));
  co_await env.disconnectVpn();
  env.startDetached(program, arguments);
  env.exitProcess(0);
}

QStringList windowsInstallerArguments(const QString& script) {
  return {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
          QStringLiteral("-File"), script};
}

}  // namespace

void UpdateService::_checkWritable(const QString& installDir, const QString& stagingDir) {
  // What the script will write into, tried now while the client can still say so: after the
  // hand-over a refusal would go unseen and the old version would simply start again.
  QStringList folders{installDir};
  if (!stagingDir.isEmpty()) {
    QDirIterator it(stagingDir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString target = installDir + it.next().mid(stagingDir.size());
      if (QFileInfo(target).isDir()) folders.append(target);
    }
  }
  for (const QString& folder : folders) {
    QFile probe(folder + kSep + QStringLiteral("_update_probe.tmp"));
    const bool writable = probe.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    if (writable) probe.remove();
    if (!writable && !QFileInfo::exists(probe.fileName()))
      throw AppException(
          QStringLiteral("Cannot update VedovOZI in %1: the folder is not writable for this user. "
                         "Install the new version as an administrator, or reinstall it into a "
                         "folder of your own.")
              .arg(folder));
  }
}

QCoro::Task<void> UpdateService::installWindows(QString archivePath) {
  const InstallPaths p = installPaths();
  _checkWritable(p.installDir, QString());
  _verifyAndStage(archivePath, p.stagingDir);
  _checkWritable(p.installDir, p.stagingDir);
  const QString script = p.installDir + kSep + QLatin1String(kWindowsScriptName);
  writeWhole(script, _windowsScript(p.stagingDir, p.installDir, p.program, p.programName));
  const QStringList arguments = windowsInstallerArguments(script);
  co_await handOver(QStringLiteral("powershell.exe"), arguments);
}

QCoro::Task<void> UpdateService::_installPosix(QString archivePath) {
  const InstallPaths p = installPaths();
  _checkWritable(p.installDir, QString());
  _verifyAndStage(archivePath, p.stagingDir);
  _checkWritable(p.installDir, p.stagingDir);
  const QString script = p.installDir + kSep + QLatin1String(kPosixScriptName);
  writeWhole(script, _posixScript(p.stagingDir, p.installDir, p.program, p.programName, script));
  const QStringList arguments{script};
  co_await handOver(QStringLiteral("/bin/sh"), arguments);
}

// ---- Leftovers ----

QCoro::Task<void> UpdateService::cleanup() {
  try {
    const InstallPaths p = installPaths();
    if (p.installDir.isEmpty()) co_return;
#ifdef _WIN32
    const QString script = p.installDir + kSep + QLatin1String(kWindowsScriptName);
#else
    const QString script = p.installDir + kSep + QLatin1String(kPosixScriptName);
#endif
    const QFileInfo staging(p.stagingDir);
    if ((staging.exists() || staging.isSymLink()) && !removeEntry(p.stagingDir)) co_return;
    if (QFileInfo::exists(script) && !QFile::remove(script)) co_return;
    const QDir dir(p.installDir);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
      if (!name.endsWith(QLatin1String(".old"), Qt::CaseSensitive)) continue;
      if (!removeEntry(p.installDir + kSep + name)) co_return;
    }
    // Download folders of earlier runs (an update not installed, or installed and left behind).
    const QDir temp(environment().tempDir());
    const QStringList downloads = temp.entryList({QLatin1String(kDownloadFolderPrefix) + QLatin1Char('*')},
                                                 QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : downloads) removeEntry(temp.filePath(name));
  } catch (...) {
    // Leftovers are retried at the next start; nothing to tell anyone.
  }
}

}  // namespace vedovozi
