// Per-user data protection for secrets kept in the preference store.
// Windows: DPAPI bound to the current user account. Elsewhere: AES-256-GCM under a random per-user
// key in a file only the user can read.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vedovozi {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // Throws AppException when the bytes cannot be protected.
  virtual QByteArray protect(const QByteArray& plain) = 0;
  // Nothing when the bytes were not protected for this user, or were changed since.
  virtual std::optional<QByteArray> unprotect(const QByteArray& data) = 0;

  // The process-wide protection of the current user.
  static std::shared_ptr<DataProtection> forCurrentUser();
};

#ifdef _WIN32

class DpapiDataProtection : public DataProtection {
 public:
  QByteArray protect(const QByteArray& plain) override;
  std::optional<QByteArray> unprotect(const QByteArray& data) override;
};

#else

// Blob: one format byte (kFormatV1), a 12-byte nonce, the ciphertext and the 16-byte GCM tag.
// The 32-byte key is made on first use, in a file created with mode 0600 that is never visible
// half-written (written under a temporary name, then linked into place).
class KeyFileDataProtection : public DataProtection {
 public:
  static constexpr unsigned char kFormatV1 = 0x56;
  static constexpr int kKeySize = 32;
  static constexpr int kNonceSize = 12;
  static constexpr int kTagSize = 16;

  explicit KeyFileDataProtection(QString keyFilePath);

  QByteArray protect(const QByteArray& plain) override;
  std::optional<QByteArray> unprotect(const QByteArray& data) override;

  QString keyFilePath() const { return _path; }
  // <data folder>/VedovOZI/user-data.key
  static QString defaultKeyFilePath();

 private:
  // The key, read from the file or (create) made and stored; nothing when there is none.
  std::optional<std::vector<std::uint8_t> > _key(bool create);
  std::optional<std::vector<std::uint8_t> > _readKeyFile() const;
  std::vector<std::uint8_t> _createKeyFile(bool replaceDamaged) const;

  QString _path;
  std::mutex _mutex;
  std::optional<std::vector<std::uint8_t> > _cachedKey;
};

#endif

}  // namespace vedovozi
