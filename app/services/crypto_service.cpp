/*
 * Encrypts JSON payloads into envelopes, opens the envelopes that come back and signs the headers
 * of a request. init() comes first: it agrees on a secret with the server's key and leaves the
 * client public key, an encryption key and a MAC key in the object, which the other methods read.
 * On the way out seal() wraps the payload, and headers() signs the final body text. open() undoes
 * seal() and checks version, sizes and content in turn.
 */
#include "app/services/crypto_service.h"

#include "app/errors.h"
#include "wire/crypto.h"
#include "wire/envelope.h"

#include <vedovozi_build_config.h>

#include <QDateTime>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vedovozi {
namespace env = wire::envelope;

namespace {

QString latin1(std::string_view s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// The envelope's "iv" and "ct": a missing or non-text member and bad Base64 are reported as such,
// not as an envelope fault, so a garbled reply can be told apart from a forged one.
wire::Bytes decodeMember(const Json& envelope, const char* key) {
  // open() has already made sure that the envelope is an object, so only the member itself is
  // checked here.
  auto it = envelope.find(key);
  if (it == envelope.end() || !it->is_string())
    throw TypeError(QStringLiteral("envelope member \"%1\" must be a text").arg(QLatin1String(key)));
  auto bytes = wire::base64Decode(it->get_ref<const std::string&>());
  if (!bytes)
    throw AppException(QStringLiteral("invalid Base64 in envelope member \"%1\"").arg(QLatin1String(key)));
  return std::move(*bytes);
}

// Carries no detail because it never leaves open(), where missing keys, a failed decryption, a
// byte order mark and a parse error all end in one message.
struct DecryptionFailed {};

}  // namespace

std::string compactJson(const Json& value) {
  try {
    // An indent of -1 gives a single line without blanks; the strict handler throws on bad UTF-8
    // instead of replacing bytes, so the text can't silently differ from the payload.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw TypeError(QStringLiteral("JSON text is not valid UTF-8: %1").arg(QString::fromUtf8(e.what())));
  }
}

DedavCrypto& DedavCrypto::instance() {
  static DedavCrypto crypto(QString::fromLatin1(build::kServerPubKeyB64));
  return crypto;
}

DedavCrypto::DedavCrypto(QString serverPubKeyB64, RandomByteSource randomSource)
    : _serverPubKeyB64(std::move(serverPubKeyB64)), _randomSource(std::move(randomSource)) {}

int DedavCrypto::_randByte() const {
  // The mask keeps a replaced source within 0..255: 256 becomes 0 and -1 becomes 255.
  if (_randomSource) return _randomSource() & 0xFF;
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) != 1) throw CryptoException(QStringLiteral("random source failed"));
  return b;
}

// Draws one byte per call in order, so a replaced source must reckon with 32 draws in init() and
// 16 for each header nonce.
DedavCrypto::Bytes DedavCrypto::_randomBytes(std::size_t count) const {
  Bytes out(count);
  for (auto& b : out) b = static_cast<std::uint8_t>(_randByte());
  return out;
}

QString DedavCrypto::_randomHex() const {
  return latin1(wire::hexLower(_randomBytes(16)));
}

void DedavCrypto::init() {
  // Checked before any key is made, so an unusable server key leaves the existing session keys
  // untouched.
  auto serverPub = wire::base64Decode(_serverPubKeyB64.toStdString());
  if (!serverPub || serverPub->size() != 32)
    throw CryptoException(QStringLiteral("server public key must be 32 bytes in standard Base64"));
  Bytes seed = _randomBytes(32);
  try {
    // OpenSSL clamps the seed into the private scalar as RFC 7748 prescribes.
    wire::X25519KeyPair pair = wire::x25519FromPrivate(seed);
    Bytes shared = wire::x25519Shared(pair.privateKey, *serverPub);
    // The client public key enters the derivation beside the shared secret, which ties the session
    // keys to the key sent in the headers.
    env::SessionKeys keys = env::deriveKeys(shared, pair.publicKey);
    OPENSSL_cleanse(seed.data(), seed.size());
    OPENSSL_cleanse(pair.privateKey.data(), pair.privateKey.size());
    OPENSSL_cleanse(shared.data(), shared.size());
    // Assigned only after every step that can throw WireError, so a failed second run keeps the
    // former three keys together.
    _clientPub = std::move(pair.publicKey);
    _kEncBytes = std::move(keys.enc);
    _kMacBytes = std::move(keys.mac);
  } catch (const wire::WireError& e) {
    // The seed is declared outside the try block so that this path can wipe it too.
    OPENSSL_cleanse(seed.data(), seed.size());
    throw CryptoException(QStringLiteral("key agreement failed: %1").arg(QString::fromUtf8(e.what())));
  }
}

QString DedavCrypto::clientPubB64() const {
  if (!_clientPub) return {};
  return latin1(wire::base64Encode(*_clientPub));
}

Json DedavCrypto::seal(const Json& payload) const {
  if (!_kEncBytes) throw CryptoException(QStringLiteral("envelope keys are not set"));
  // Drawn anew for each envelope, since GCM must not use the same nonce twice under one key.
  Bytes iv = _randomBytes(env::kNonceSize);
  const std::string plaintext = compactJson(payload);
  Bytes ct = wire::aesGcmEncrypt(*_kEncBytes, iv, wire::toBytes(plaintext));
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["iv"] = wire::base64Encode(iv);
  envelope["ct"] = wire::base64Encode(ct);
  return envelope;
}

Json DedavCrypto::open(const Json& envelope) const {
  // A non-object gets end(), which stops the test before v is dereferenced. Numbers compare by
  // value, so 1.0 passes while the text "1" doesn't.
  auto v = envelope.is_object() ? envelope.find("v") : envelope.end();
  if (v == envelope.end() || !v->is_number() || *v != 1)
    throw CryptoException(QStringLiteral("unsupported envelope"));
  const Bytes iv = decodeMember(envelope, "iv");
  const Bytes ct = decodeMember(envelope, "ct");
  // The ciphertext includes the tag, so one of exactly kTagSize bytes holds an empty plaintext; it
  // passes here and then fails in the parser.
  if (iv.size() != env::kNonceSize || ct.size() < env::kTagSize)
    throw CryptoException(QStringLiteral("bad envelope sizes"));

  Json payload;
  try {
    if (!_kEncBytes) throw DecryptionFailed{};
    auto plain = wire::aesGcmDecrypt(*_kEncBytes, iv, ct);
    if (!plain) throw DecryptionFailed{};
    // The parser checks UTF-8 strictly; it would skip a byte order mark, which is not JSON text.
    if (plain->size() >= 3 && (*plain)[0] == 0xEF && (*plain)[1] == 0xBB && (*plain)[2] == 0xBF)
      throw DecryptionFailed{};
    payload = Json::parse(plain->begin(), plain->end());
  } catch (...) {
    throw CryptoException(QStringLiteral("decryption failed"));
  }
  // Stands outside the try block so that authentic JSON of another kind, such as [1], gets its own
  // message.
  if (!payload.is_object()) throw CryptoException(QStringLiteral("payload is not a JSON object"));
  return payload;
}

DedavCrypto::HeaderList DedavCrypto::headers(const QString& body, const std::optional<QString>& token) const {
  if (!_kMacBytes || !_clientPub) throw CryptoException(QStringLiteral("envelope keys are not set"));
  const std::string timestamp = std::to_string(QDateTime::currentSecsSinceEpoch());
  // Timestamp and nonce are each taken once and used both in the signature and in the header list;
  // taking them again below would make the two disagree.
  const QString nonce = _randomHex();
  // The signature covers these UTF-8 bytes, so the caller has to send this same text and not
  // serialize the envelope again.
  const QByteArray bodyUtf8 = body.toUtf8();
  const std::string signature =
      env::signature(*_kMacBytes, timestamp, nonce.toStdString(),
                     std::string_view(bodyUtf8.constData(), static_cast<std::size_t>(bodyUtf8.size())));
  HeaderList h;
  h.reserve(7);
  h.append({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
  h.append({latin1(env::kHeaderKeyId), latin1(env::kKeyId)});
  h.append({latin1(env::kHeaderClientPub), clientPubB64()});
  h.append({latin1(env::kHeaderTimestamp), latin1(timestamp)});
  h.append({latin1(env::kHeaderNonce), nonce});
  h.append({latin1(env::kHeaderSignature), latin1(signature)});
  // A missing and an empty token are treated alike: the list then has six entries instead of
  // seven.
  if (token && !token->isEmpty())
    h.append({QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *token});
  return h;
}

}  // namespace vedovozi
