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
  // Nothing when the bytes were not protected for this user, or were changed since, or the means to
  // open them (the key) cannot be read right now.
  virtual std::optional<QByteArray> unprotect(const QByteArray& data) = 0;
  // True when the bytes have the form protect() makes, whether or not they open: callers tell a
  // protected secret that cannot be opened from a secret an earlier version stored in another form.
  virtual bool looksProtected(const QByteArray& data) const {
    (void)data;
    return false;
  }

  // The process-wide protection of the current user.
  static std::shared_ptr<DataProtection> forCurrentUser();
};

#ifdef _WIN32

class DpapiDataProtection : public DataProtection {
 public:
  QByteArray protect(const QByteArray& plain) override;
  std::optional<QByteArray> unprotect(const QByteArray& data) override;
  // A DPAPI blob starts with its version (1) and the fixed provider GUID.
  bool looksProtected(const QByteArray& data) const override;
};

#else

// Blob: one format byte (kFormatV1), a 12-byte nonce, the ciphertext and the 16-byte GCM tag.
// The 32-byte key is made on first use, in a file created with mode 0600 that is never visible
// half-written (written under a temporary name, then linked into place). A key file that was read in
// full and has the wrong size is replaced; one that cannot be read (a symbolic link, no permission,
// a read error) is kept, and protect() fails saying why, so no secret is lost to a passing fault.
class KeyFileDataProtection : public DataProtection {
 public:
  static constexpr unsigned char kFormatV1 = 0x56;
  static constexpr int kKeySize = 32;
  static constexpr int kNonceSize = 12;
  static constexpr int kTagSize = 16;

  explicit KeyFileDataProtection(QString keyFilePath);

  QByteArray protect(const QByteArray& plain) override;
  std::optional<QByteArray> unprotect(const QByteArray& data) override;
  bool looksProtected(const QByteArray& data) const override;

  QString keyFilePath() const { return _path; }
  // <data folder>/VedovOZI/user-data.key
  static QString defaultKeyFilePath();

 private:
  struct KeyRead {
    enum class State { Ok, Missing, WrongSize, Unreadable } state;
    std::vector<std::uint8_t> key;  // when Ok
    QString problem;                // when Unreadable
  };
  // The key, read from the file or (create) made and stored. Throws AppException when there is
  // none: the file cannot be read, or (create) cannot be made.
  std::vector<std::uint8_t> _key(bool create);
  KeyRead _readKeyFile() const;
  std::vector<std::uint8_t> _createKeyFile(bool replaceDamaged) const;

  QString _path;
  std::mutex _mutex;
  std::optional<std::vector<std::uint8_t> > _cachedKey;
};

#endif

}  // namespace vedovozi
