/*
 * Wraps OpenSSL calls in functions that take byte spans and return owned buffers, alongside
 * hand-written Base64 and hex codecs. Private keys of the wrong size and failed library set-up
 * throw WireError, while malformed text and ciphertext that does not authenticate come back as
 * nullopt, and a signature that does not match as false. Generating a key pair draws a random
 * 32-byte seed and then follows the same path as loading an existing one. HKDF is built on the
 * HMAC function here, and no mutable state is shared between calls.
 */
#include "wire/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

namespace vedovozi::wire {
namespace {

// These deleters tie each OpenSSL handle to its own free function, so an early return or a throw
// from fail still releases it.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

[[noreturn]] void fail(const char* what) {
  throw WireError(what);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns three bytes into four characters of six bits each. One or two leftover bytes give two or
// three characters, filled up to four with '=' if pad is set: the byte 0x4D gives "TQ==" with
// padding and "TQ" without.
std::string encodeWith(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The absent low bytes count as zero, so the unused bits of the last character are zero, as
    // base64Decode demands.
    std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Knows the standard alphabet only, so '-' and '_' from the URL-safe form give -1.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Serves both X25519 and Ed25519, whose raw private keys are each 32 bytes; type selects which one
// OpenSSL loads.
PkeyPtr rawPrivate(int type, std::span<const std::uint8_t> key) {
  if (key.size() != 32) fail("private key must be 32 bytes");
  PkeyPtr p(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!p) fail("cannot load private key");
  return p;
}

PkeyPtr rawPublic(int type, std::span<const std::uint8_t> key) {
  if (key.size() != 32) fail("public key must be 32 bytes");
  PkeyPtr p(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
  if (!p) fail("cannot load public key");
  return p;
}

Bytes publicOf(EVP_PKEY* key) {
  Bytes pub(32);
  // len goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second check.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != 32) fail("cannot read public key");
  return pub;
}

}  // namespace

Bytes toBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string toString(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A failing generator throws, so the zero-filled buffer can never be taken for random data. A
// count of zero returns an empty buffer without asking the generator.
Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("random source failed");
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  return encodeWith(data, kB64, true);
}

std::string base64UrlEncodeNoPad(std::span<const std::uint8_t> data) {
  return encodeWith(data, kB64Url, false);
}

// Empty text is valid and decodes to an empty buffer, which callers must tell apart from nullopt.
std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding may fill only the last two places of the final group. One character alone
        // carries six bits, too few for a byte, so "T===" is refused.
        if (!last || j < 2) return std::nullopt;
        v[j] = 0;
        ++padding;
      } else {
        if (padding > 0) return std::nullopt;  // data after padding
        v[j] = b64Value(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' takes away one output byte: "TQ==" has two, so only the first byte, 0x4D, is kept.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Reject non-canonical encodings whose unused bits are not zero.
    if (padding == 1 && (v[2] & 0x3) != 0) return std::nullopt;
    // With two '=', the second character supplies two data bits and its low four must be zero.
    // "TQ==" passes because Q is 16, while "TR==" fails because R is 17, although both would yield
    // 0x4D. Each byte string thus has a single accepted spelling.
    if (padding == 2 && (v[1] & 0xF) != 0) return std::nullopt;
  }
  return out;
}

std::string hexLower(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Accepts both letter cases, unlike hexLower's output, and refuses an odd number of digits. Empty
// text gives an empty buffer.
std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    fail("sha256 failed");
  return out;
}

Bytes hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  // An empty span may hold a null pointer. This byte gives OpenSSL a valid address instead, while
  // the length passed stays zero.
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len) ||
      len != 32)
    fail("hmac failed");
  return out;
}

// The extract step uses salt as the HMAC key and ikm as the message, so the argument order of that
// call matters. An empty salt acts like 32 zero bytes, because HMAC pads short keys with zeros.
Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length) {
  // Written out with HMAC so the two steps are exactly RFC 5869's.
  Bytes prk = hmacSha256(salt, ikm);
  Bytes out;
  // Empty in the first round, so the first block covers only info and the counter; later rounds
  // chain in the block before.
  Bytes previous;
  std::uint8_t counter = 1;
  while (out.size() < length) {
    Bytes block = previous;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter++);
    previous = hmacSha256(prk, block);
    out.insert(out.end(), previous.begin(), previous.end());
  }
  // Rounds yield whole 32-byte blocks. For a length of 42, two rounds give 64 bytes and the last
  // 22 are cut off.
  out.resize(length);
  return out;
}

// The private key is returned just as it was passed in, so a stored seed stays the same after
// loading.
X25519KeyPair x25519FromPrivate(std::span<const std::uint8_t> privateKey) {
  PkeyPtr key = rawPrivate(EVP_PKEY_X25519, privateKey);
  return {Bytes(privateKey.begin(), privateKey.end()), publicOf(key.get())};
}

X25519KeyPair x25519Generate() {
  return x25519FromPrivate(randomBytes(32));
}

// Returns the raw curve output with no hash applied. OpenSSL refuses to derive an all-zero secret,
// which a low-order peer key would give, and that ends in a throw.
Bytes x25519Shared(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> peerPublic) {
  PkeyPtr mine = rawPrivate(EVP_PKEY_X25519, privateKey);
  PkeyPtr peer = rawPublic(EVP_PKEY_X25519, peerPublic);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    fail("x25519 setup failed");
  Bytes secret(32);
  std::size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32) fail("x25519 failed");
  return secret;
}

// The IV is not part of the output, so the caller has to keep or send it for decryption. The same
// key and IV must never encrypt two different messages, since GCM loses its protection then.
Bytes aesGcmEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> plaintext) {
  if (key.size() != 32) fail("AES-256-GCM key must be 32 bytes");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The order matters: choose the cipher, set the IV length, then load key and IV. GCM assumes 12
  // bytes unless told otherwise before the IV is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    fail("gcm init failed");
  Bytes out(plaintext.size() + 16);
  int len = 0;
  // Empty plaintext skips this call and leaves len at 0; the result is then the 16-byte tag alone.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    fail("gcm encrypt failed");
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) fail("gcm final failed");
  // The tag exists only after the final call. GCM ciphertext is as long as its plaintext, so the
  // tag goes right behind it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
    fail("gcm tag failed");
  return out;
}

// A wrong key size throws as a caller's mistake, whereas input shorter than a tag is treated like
// a failed decryption.
std::optional<Bytes> aesGcmDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                   std::span<const std::uint8_t> ciphertextAndTag) {
  if (key.size() != 32) fail("AES-256-GCM key must be 32 bytes");
  if (ciphertextAndTag.size() < 16) return std::nullopt;
  std::size_t ctLen = ciphertextAndTag.size() - 16;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    fail("gcm init failed");
  // The extra byte keeps the buffer non-empty when there is only a tag to check; the resize at the
  // end drops it.
  Bytes out(ctLen + 1);
  int len = 0;
  if (ctLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertextAndTag.data(), static_cast<int>(ctLen)) != 1)
    return std::nullopt;
  std::array<std::uint8_t, 16> tag{};
  std::copy(ciphertextAndTag.begin() + static_cast<std::ptrdiff_t>(ctLen), ciphertextAndTag.end(),
            tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  int fin = 0;
  // The tag is compared here. Until this succeeds the decrypted bytes are unauthenticated, so out
  // must not be returned or used earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  out.resize(ctLen);
  return out;
}

// Any 32 bytes form a valid Ed25519 seed, so the random bytes need no checking or retry.
Ed25519KeyPair ed25519Generate() {
  return ed25519FromPrivate(randomBytes(32));
}

Ed25519KeyPair ed25519FromPrivate(std::span<const std::uint8_t> privateKey) {
  PkeyPtr key = rawPrivate(EVP_PKEY_ED25519, privateKey);
  return {Bytes(privateKey.begin(), privateKey.end()), publicOf(key.get())};
}

Bytes ed25519Sign(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> message) {
  PkeyPtr key = rawPrivate(EVP_PKEY_ED25519, privateKey);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null and the message is signed in
  // one call rather than in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    fail("ed25519 init failed");
  Bytes sig(64);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    fail("ed25519 failed");
  sig.resize(len);
  return sig;
}

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  // Sizes are checked here instead of through rawPublic, which would throw; a malformed key or
  // signature simply counts as not verified.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL can report errors with values other than 0, so only exactly 1 is accepted as a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// A difference in length returns at once and so shows in the timing; only the contents are
// compared in constant time.
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The same password gives the same hash only with equal salt, n, r, p and length, so these must be
// known again when checking it.
Bytes scrypt(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t n, std::uint32_t r,
             std::uint32_t p, std::size_t length) {
  Bytes out(length);
  // The last number caps memory at 64 MiB. scrypt needs about 128 * n * r bytes: n = 16384 with r
  // = 8 takes 16 MiB and fits, while n = 65536 with r = 8 goes just over and throws.
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, 64ull * 1024 * 1024,
                     out.data(), out.size()) != 1)
    fail("scrypt failed");
  return out;
}

}  // namespace vedovozi::wire
