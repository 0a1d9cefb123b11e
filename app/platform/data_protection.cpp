#include "app/platform/data_protection.h"

#include "app/errors.h"

#ifdef _WIN32
#include "app/platform/win32/winapi.h"

#include <cstring>
#else
#include "app/services/vpn_log.h"
#include "wire/crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <span>
#endif

namespace vedovozi {

#ifdef _WIN32

std::shared_ptr<DataProtection> DataProtection::forCurrentUser() {
  static std::shared_ptr<DataProtection> protection = std::make_shared<DpapiDataProtection>();
  return protection;
}

QByteArray DpapiDataProtection::protect(const QByteArray& plain) {
  std::uint32_t error = 0;
  const auto blob = winapi::protectForUser(reinterpret_cast<const unsigned char*>(plain.constData()),
                                           static_cast<std::size_t>(plain.size()), &error);
  if (!blob)
    throw AppException(QStringLiteral("cannot protect data for the current user (error %1)").arg(error));
  return QByteArray(reinterpret_cast<const char*>(blob->data()), static_cast<qsizetype>(blob->size()));
}

bool DpapiDataProtection::looksProtected(const QByteArray& data) const {
  static const unsigned char kHeader[] = {0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15,
                                          0xD1, 0x11, 0x8C, 0x7A, 0x00, 0xC0, 0x4F, 0xC2, 0x97, 0xEB};
  return data.size() > static_cast<qsizetype>(sizeof kHeader) &&
         std::memcmp(data.constData(), kHeader, sizeof kHeader) == 0;
}

std::optional<QByteArray> DpapiDataProtection::unprotect(const QByteArray& data) {
  auto plain = winapi::unprotectForUser(reinterpret_cast<const unsigned char*>(data.constData()),
                                        static_cast<std::size_t>(data.size()));
  if (!plain) return std::nullopt;
  QByteArray result(reinterpret_cast<const char*>(plain->data()), static_cast<qsizetype>(plain->size()));
  winapi::wipe(*plain);
  return result;
}

#else

namespace {

std::span<const std::uint8_t> asBytes(const QByteArray& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.constData()), static_cast<std::size_t>(a.size())};
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

QString errnoText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

std::shared_ptr<DataProtection> DataProtection::forCurrentUser() {
  static std::shared_ptr<DataProtection> protection =
      std::make_shared<KeyFileDataProtection>(KeyFileDataProtection::defaultKeyFilePath());
  return protection;
}

QString KeyFileDataProtection::defaultKeyFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/VedovOZI/user-data.key");
}

KeyFileDataProtection::KeyFileDataProtection(QString keyFilePath) : _path(std::move(keyFilePath)) {}

QByteArray KeyFileDataProtection::protect(const QByteArray& plain) {
  const std::vector<std::uint8_t> key = _key(true);
  try {
    const wire::Bytes nonce = wire::randomBytes(kNonceSize);
    const wire::Bytes sealed = wire::aesGcmEncrypt(key, nonce, asBytes(plain));
    QByteArray out;
    out.reserve(1 + kNonceSize + static_cast<qsizetype>(sealed.size()));
    out.append(static_cast<char>(kFormatV1));
    out.append(reinterpret_cast<const char*>(nonce.data()), kNonceSize);
    out.append(reinterpret_cast<const char*>(sealed.data()), static_cast<qsizetype>(sealed.size()));
    return out;
  } catch (const wire::WireError& e) {
    throw AppException(QStringLiteral("cannot protect data: ") + QString::fromUtf8(e.what()));
  }
}

bool KeyFileDataProtection::looksProtected(const QByteArray& data) const {
  return data.size() >= 1 + kNonceSize + kTagSize && static_cast<unsigned char>(data[0]) == kFormatV1;
}

std::optional<QByteArray> KeyFileDataProtection::unprotect(const QByteArray& data) {
  if (!looksProtected(data)) return std::nullopt;
  try {
    const std::vector<std::uint8_t> key = _key(false);
    const auto bytes = asBytes(data);
    const auto plain = wire::aesGcmDecrypt(key, bytes.subspan(1, kNonceSize), bytes.subspan(1 + kNonceSize));
    if (!plain) return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(plain->data()), static_cast<qsizetype>(plain->size()));
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::uint8_t> KeyFileDataProtection::_key(bool create) {
  std::lock_guard lock(_mutex);
  if (_cachedKey) return *_cachedKey;
  KeyRead read = _readKeyFile();
  switch (read.state) {
    case KeyRead::State::Ok:
      _cachedKey = std::move(read.key);
      return *_cachedKey;
    case KeyRead::State::Unreadable: {
      // Whatever keeps the file from being read may pass; replacing the key would lose every secret
      // it protects for good.
      const QString message = QStringLiteral("cannot read the data protection key ") + _path +
                              QStringLiteral(" (") + read.problem + QStringLiteral("); the file was left as it is");
      VpnLog::warn(QStringLiteral("data protection: ") + message);
      throw AppException(message);
    }
    case KeyRead::State::Missing:
    case KeyRead::State::WrongSize:
      break;
  }
  if (!create) throw AppException(QStringLiteral("there is no data protection key yet"));
  // A key file read in full with the wrong size can decrypt nothing; replacing it is the only way to
  // store secrets again.
  const bool damaged = read.state == KeyRead::State::WrongSize;
  try {
    _cachedKey = _createKeyFile(damaged);
  } catch (const AppException& e) {
    VpnLog::warn(QStringLiteral("data protection: ") + e.message());
    throw;
  }
  if (damaged) VpnLog::warn(QStringLiteral("data protection: replaced a damaged key file ") + _path);
  return *_cachedKey;
}

KeyFileDataProtection::KeyRead KeyFileDataProtection::_readKeyFile() const {
  using State = KeyRead::State;
  const QByteArray native = QFile::encodeName(_path);
  const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {State::Missing, {}, {}};
    if (error == ELOOP) return {State::Unreadable, {}, QStringLiteral("it is a symbolic link")};
    return {State::Unreadable, {}, errnoText(error)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {State::Unreadable, {}, QStringLiteral("it is not a regular file")};
  }
  // One byte more than a key, to tell a longer file from a key.
  std::vector<std::uint8_t> key(kKeySize + 1);
  std::size_t got = 0;
  int readError = 0;
  while (got < key.size()) {
    const ssize_t r = ::read(fd, key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) readError = errno;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (readError != 0) return {State::Unreadable, {}, errnoText(readError)};
  // The file ended before its stated size: it is being changed, or the disk failed.
  if (got <= static_cast<std::size_t>(kKeySize) && static_cast<std::size_t>(st.st_size) > got)
    return {State::Unreadable, {}, QStringLiteral("it could be read only in part")};
  if (got != static_cast<std::size_t>(kKeySize)) return {State::WrongSize, {}, {}};
  key.resize(kKeySize);
  return {State::Ok, std::move(key), {}};
}

std::vector<std::uint8_t> KeyFileDataProtection::_createKeyFile(bool replaceDamaged) const {
  const QString dir = QFileInfo(_path).absolutePath();
  if (!QDir().mkpath(dir)) throw AppException(QStringLiteral("cannot create the folder ") + dir);

  const std::vector<std::uint8_t> key = wire::randomBytes(kKeySize);
  const QString tmp =
      _path + QStringLiteral(".new-") + QString::fromStdString(wire::hexLower(wire::randomBytes(8)));
  const QByteArray nativeTmp = QFile::encodeName(tmp);
  const QByteArray nativePath = QFile::encodeName(_path);
  // 0600 from the first moment: the file is never readable by anyone else.
  const int fd = ::open(nativeTmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw AppException(QStringLiteral("cannot create ") + tmp + QStringLiteral(": ") + errnoText(errno));
  const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(nativeTmp.constData());
    throw AppException(QStringLiteral("cannot write ") + tmp);
  }

  if (replaceDamaged) {
    const int rc = ::rename(nativeTmp.constData(), nativePath.constData());
    if (rc != 0) {
      ::unlink(nativeTmp.constData());
      throw AppException(QStringLiteral("cannot replace ") + _path);
    }
    return key;
  }
  // link() never replaces: when another process made the key first, its key is the one to use.
  int rc = ::link(nativeTmp.constData(), nativePath.constData());
  int linkErrno = rc == 0 ? 0 : errno;
  if (rc != 0 && (linkErrno == EPERM || linkErrno == EOPNOTSUPP || linkErrno == ENOSYS) &&
      !QFileInfo::exists(_path)) {
    // A file system without hard links: rename is still atomic, only the check before it is not.
    rc = ::rename(nativeTmp.constData(), nativePath.constData());
    linkErrno = rc == 0 ? 0 : errno;
  }
  ::unlink(nativeTmp.constData());
  if (rc == 0) return key;
  if (linkErrno == EEXIST) {
    KeyRead existing = _readKeyFile();
    if (existing.state == KeyRead::State::Ok) return existing.key;
  }
  throw AppException(QStringLiteral("cannot create ") + _path + QStringLiteral(": ") + errnoText(linkErrno));
}

#endif

}  // namespace vedovozi
