/*
 * Derives separate encryption and MAC keys from one shared secret, seals JSON under the first and
 * signs request fields under the second.
 */
#include "wire/envelope.h"

namespace vedovozi::wire::envelope {

SessionKeys deriveKeys(std::span<const std::uint8_t> sharedSecret,
                       std::span<const std::uint8_t> clientPublic) {
  // The differing info labels are all that keeps these two keys distinct.
  return {hkdfSha256(sharedSecret, clientPublic, toBytes(kEncInfo), 32),
          hkdfSha256(sharedSecret, clientPublic, toBytes(kMacInfo), 32)};
}

std::string signingString(std::string_view timestamp, std::string_view nonce, std::string_view body) {
  std::string s;
  s += kKeyId;
  s += '\n';
  s += timestamp;
  s += '\n';
  s += nonce;
  s += '\n';
  // Hashing fixes this field at 64 characters, even for an empty body, so newlines in the body
  // cannot add fields.
  s += hexLower(sha256(toBytes(body)));
  return s;
}

std::string signature(std::span<const std::uint8_t> macKey, std::string_view timestamp,
                      std::string_view nonce, std::string_view body) {
  return base64Encode(hmacSha256(macKey, toBytes(signingString(timestamp, nonce, body))));
}

std::string sealText(std::span<const std::uint8_t> encKey, std::string_view plaintextJson) {
  // GCM breaks if an IV repeats under one key, so draw a new one per call.
  Bytes iv = randomBytes(kNonceSize);
  Bytes ct = aesGcmEncrypt(encKey, iv, toBytes(plaintextJson));
  // Member order is part of the wire format.
  return "{\"v\":1,\"iv\":\"" + base64Encode(iv) + "\",\"ct\":\"" + base64Encode(ct) + "\"}";
}

}  // namespace vedovozi::wire::envelope
