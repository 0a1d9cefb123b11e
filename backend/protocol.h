// The sealed request protocol on the server side: header checks, signature, replay window, envelope.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

// How many nonces the replay cache holds, in all and per source. A source over its share is refused
// (429) before anything of it is stored, so one host flooding signed requests with throwaway keys
// fills its own share, not the cache everyone else needs.
struct ReplayLimits {
  std::size_t maxEntries = 1000000;  // when full, new requests get 503
  std::size_t perClientKey = 2000;
  std::size_t perAddress = 10000;
  std::size_t perBlock = 50000;  // IPv4 /24, IPv6 /64
};

// Remembers the nonces of accepted requests for as long as their timestamps can pass the window.
// An entry is a keyed 16-byte hash of client key and nonce (an attacker cannot aim collisions at the
// hash table), held in the bucket of the minute range it arrived in; whole buckets are dropped once
// every nonce in them is past its window. A nonce inside its window is never forgotten: when the
// cache or a source's share is full, new nonces are refused instead.
class NonceCache {
 public:
  enum class Result { Fresh, Replayed, SourceFull, Full };
  NonceCache(std::int64_t windowSeconds, ReplayLimits limits);
  Result remember(const std::string& clientKey, const std::string& nonce, const std::string& address,
                  std::int64_t now);
  std::size_t size() const;

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  struct Bucket {
    std::int64_t start = 0;
    std::unordered_set<Key, KeyHash> nonces;
    std::unordered_map<Key, std::uint32_t, KeyHash> sources;  // entries added per source
  };
  Key keyOf(char kind, const std::string& a, const std::string& b = {}) const;
  void expire(std::int64_t now);
  std::int64_t _window;
  std::int64_t _span;  // seconds of arrivals per bucket
  ReplayLimits _limits;
  std::array<std::uint8_t, 16> _secret;
  mutable std::mutex _mutex;
  std::deque<Bucket> _buckets;                            // oldest first
  std::unordered_map<Key, std::uint32_t, KeyHash> _held;  // live entries per source
  std::size_t _size = 0;
};

class Protocol {
 public:
  static constexpr std::int64_t kWindowSeconds = 300;

  static constexpr int kMaxJsonDepth = 64;

  explicit Protocol(wire::Bytes serverPrivateKey, ReplayLimits replay = {});

  // Keys for a client public key in Base64, or nothing when it is not a valid key.
  std::optional<wire::envelope::SessionKeys> keysFor(const std::string& clientPubB64) const;
  // Derived keys kept per client public key (a client keeps one key pair for its whole run).
  static constexpr std::size_t kKeyCacheEntries = 4096;

  struct Opened {
    wire::envelope::SessionKeys keys;
    nlohmann::ordered_json payload;
  };
  // Checks the headers and the signature over the exact body, records the nonce (counted against the
  // client key, the address and its block) and opens the envelope. Throws ProtocolError.
  Opened open(const SignedHeaders& headers, const std::string& body, const std::string& address,
              std::int64_t now);

  static std::string seal(const wire::envelope::SessionKeys& keys, const nlohmann::ordered_json& payload);

  std::size_t rememberedNonces() const { return _nonces.size(); }

 private:
  wire::Bytes _serverPrivate;
  NonceCache _nonces;
  // The keys are a pure function of our static key and the client's public key, so the X25519 and
  // HKDF of one client need not be redone for each of its requests. Bounded, oldest dropped first.
  mutable std::mutex _keysMutex;
  mutable std::unordered_map<std::string, wire::envelope::SessionKeys> _keys;
  mutable std::deque<std::string> _keyOrder;
};

}  // namespace vedovozi::backend
