// The request envelope: X25519 agreement with the server's static key, AES-256-GCM bodies and
// HMAC-SHA256 signed headers. Every byte of the envelope and of the header set is shared with the
// backend, so nothing here may change without the backend changing too.
#pragma once

#include "app/models.h"

#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vedovozi {

class DedavCrypto {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Header names and values in the order they are sent.
  using HeaderList = QList<QPair<QString, QString>>;
  // One random integer 0..255 per call.
  using RandomByteSource = std::function<int()>;

  // The process-wide instance, paired with the server key compiled into this build.
  static DedavCrypto& instance();

  // An instance for another server key (standard Base64 of 32 bytes). Tests may also replace the
  // random source to get reproducible envelopes; the default is the operating system's generator.
  explicit DedavCrypto(QString serverPubKeyB64, RandomByteSource randomSource = {});

  DedavCrypto(const DedavCrypto&) = delete;
  DedavCrypto& operator=(const DedavCrypto&) = delete;

  // Makes a fresh client key pair and derives both session keys. Runs once per process; a second
  // run replaces the keys. Throws CryptoException when the server key is unusable.
  void init();
  bool isReady() const { return _clientPub.has_value(); }

  // The client's public key, standard Base64 (44 characters). Empty before init().
  QString clientPubB64() const;

  // {"v":1,"iv":...,"ct":...} around the compact UTF-8 JSON text of `payload`.
  Json seal(const Json& payload) const;
  // The decrypted JSON object inside `envelope`; CryptoException on any envelope fault.
  Json open(const Json& envelope) const;
  // The signed header set for one request whose body text is exactly `body`.
  HeaderList headers(const QString& body, const std::optional<QString>& token) const;

  QString _randomHex() const;
  int _randByte() const;

  std::optional<Bytes> _clientPub;
  std::optional<Bytes> _kEncBytes;
  std::optional<Bytes> _kMacBytes;

 private:
  Bytes _randomBytes(std::size_t count) const;

  QString _serverPubKeyB64;
  RandomByteSource _randomSource;
};

// Compact JSON text as it goes on the wire: member order kept, no blanks, UTF-8 unescaped.
// Throws TypeError when a text inside is not valid UTF-8.
std::string compactJson(const Json& value);

}  // namespace vedovozi
