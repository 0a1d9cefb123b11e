// The sealed request protocol on the server side: header checks, signature, replay window, envelope.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "wire/envelope.h"

namespace vedovozi::backend {

// A refusal of the protocol itself: answered as a plain error object, never sealed.
struct ProtocolError {
  int status;
  std::string code;
  std::string message;
};

struct SignedHeaders {
  std::optional<std::string> keyId;
  std::optional<std::string> clientPub;
  std::optional<std::string> timestamp;
  std::optional<std::string> nonce;
  std::optional<std::string> signature;
};

// Remembers the nonces of accepted requests for as long as their timestamps stay inside the window,
// so memory is bounded by the request rate times the window, and by a hard cap on top.
class NonceCache {
 public:
  enum class Result { Fresh, Replayed, Full };
  NonceCache(std::int64_t windowSeconds, std::size_t maxEntries);
  // Replayed when the nonce was already used within the window; Full (nothing remembered) when the
  // cap is reached and no entry is old enough to forget.
  Result remember(const std::string& key, std::int64_t now);
  std::size_t size() const;

 private:
  void expire(std::int64_t now);
  std::int64_t _window;
  std::size_t _max;
  mutable std::mutex _mutex;
  std::unordered_set<std::string> _seen;
  std::deque<std::pair<std::int64_t, std::string>> _order;  // (time seen, key), oldest first
};

class Protocol {
 public:
  static constexpr std::int64_t kWindowSeconds = 300;

  static constexpr std::size_t kDefaultMaxNonces = 1000000;
  static constexpr int kMaxJsonDepth = 64;

  explicit Protocol(wire::Bytes serverPrivateKey, std::size_t maxNonces = kDefaultMaxNonces);

  // Keys for a client public key in Base64, or nothing when it is not a valid key.
  std::optional<wire::envelope::SessionKeys> keysFor(const std::string& clientPubB64) const;

  struct Opened {
    wire::envelope::SessionKeys keys;
    nlohmann::ordered_json payload;
  };
  // Checks the headers and the signature over the exact body, records the nonce and opens the envelope.
  // Throws ProtocolError.
  Opened open(const SignedHeaders& headers, const std::string& body, std::int64_t now);

  static std::string seal(const wire::envelope::SessionKeys& keys, const nlohmann::ordered_json& payload);

  std::size_t rememberedNonces() const { return _nonces.size(); }

 private:
  wire::Bytes _serverPrivate;
  NonceCache _nonces;
};

}  // namespace vedovozi::backend
