// Constants and pure helpers of the sealed request protocol, shared by client and backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/crypto.h"

namespace vedovozi::wire::envelope {

inline constexpr std::string_view kKeyId = "tbueh-ezu-8";
inline constexpr std::string_view kEncInfo = "vedovozi/enc/v1";
inline constexpr std::string_view kMacInfo = "vedovozi/mac/v1";
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

inline constexpr std::string_view kHeaderKeyId = "X-Dedav-Key-Id";
inline constexpr std::string_view kHeaderClientPub = "X-Dedav-Client-Pub";
inline constexpr std::string_view kHeaderTimestamp = "X-Dedav-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Dedav-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Dedav-Signature";

struct SessionKeys {
  Bytes enc;
  Bytes mac;
};

// Both keys come from the X25519 shared secret, salted with the client's raw public key.
SessionKeys deriveKeys(std::span<const std::uint8_t> sharedSecret,
                       std::span<const std::uint8_t> clientPublic);

// "tbueh-ezu-8\n<timestamp>\n<nonce>\n<sha256 hex of body>"
std::string signingString(std::string_view timestamp, std::string_view nonce, std::string_view body);

// Base64 HMAC-SHA256 of the signing string.
std::string signature(std::span<const std::uint8_t> macKey, std::string_view timestamp,
                      std::string_view nonce, std::string_view body);

// Seals compact JSON text into the envelope JSON text {"v":1,"iv":...,"ct":...}.
std::string sealText(std::span<const std::uint8_t> encKey, std::string_view plaintextJson);

}  // namespace vedovozi::wire::envelope
