// Cryptographic primitives shared by the client and the reference backend.
// Everything is OpenSSL 3 libcrypto; every function either returns a result or throws WireError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vedovozi::wire {

using Bytes = std::vector<std::uint8_t>;

class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Bytes toBytes(std::string_view text);
std::string toString(std::span<const std::uint8_t> bytes);

// Cryptographically secure random bytes from the operating system's generator.
Bytes randomBytes(std::size_t count);

// Standard Base64 (RFC 4648 section 4) with "=" padding; decoding is strict (no blanks, padding checked).
std::string base64Encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64Decode(std::string_view text);
// URL-safe alphabet (RFC 4648 section 5) without padding.
std::string base64UrlEncodeNoPad(std::span<const std::uint8_t> data);

std::string hexLower(std::span<const std::uint8_t> data);
std::optional<Bytes> hexDecode(std::string_view text);

Bytes sha256(std::span<const std::uint8_t> data);
Bytes hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// RFC 5869 extract-then-expand.
Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length);

// X25519 (RFC 7748). A private key is the 32-byte seed; OpenSSL clamps it.
struct X25519KeyPair {
  Bytes privateKey;
  Bytes publicKey;
};
X25519KeyPair x25519FromPrivate(std::span<const std::uint8_t> privateKey);
X25519KeyPair x25519Generate();
Bytes x25519Shared(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> peerPublic);

// AES-256-GCM without additional data. Encrypt returns ciphertext || 16-byte tag.
Bytes aesGcmEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> plaintext);
// Returns nothing when the tag does not verify.
std::optional<Bytes> aesGcmDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                   std::span<const std::uint8_t> ciphertextAndTag);

// Ed25519 (update archives).
struct Ed25519KeyPair {
  Bytes privateKey;  // 32-byte seed
  Bytes publicKey;
};
Ed25519KeyPair ed25519Generate();
Ed25519KeyPair ed25519FromPrivate(std::span<const std::uint8_t> privateKey);
Bytes ed25519Sign(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> message);
bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

// Constant-time comparison.
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// scrypt password hashing (backend accounts).
Bytes scrypt(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t n, std::uint32_t r,
             std::uint32_t p, std::size_t length);

}  // namespace vedovozi::wire
