#include "backend/protocol.h"

#include <algorithm>

#include "backend/limits.h"
#include "backend/util.h"

namespace vedovozi::backend {

namespace env = wire::envelope;

NonceCache::NonceCache(std::int64_t windowSeconds, ReplayLimits limits)
    : _window(windowSeconds), _span(std::max<std::int64_t>(1, windowSeconds / 2)), _limits(limits) {
  wire::Bytes secret = wire::randomBytes(_secret.size());
  std::copy(secret.begin(), secret.end(), _secret.begin());
}

NonceCache::Key NonceCache::keyOf(char kind, const std::string& a, const std::string& b) const {
  wire::Bytes input(_secret.begin(), _secret.end());
  input.push_back(static_cast<std::uint8_t>(kind));
  input.insert(input.end(), a.begin(), a.end());
  input.push_back(0);
  input.insert(input.end(), b.begin(), b.end());
  wire::Bytes digest = wire::sha256(input);
  Key k;
  std::copy_n(digest.begin(), k.size(), k.begin());
  return k;
}

void NonceCache::expire(std::int64_t now) {
  // A request is accepted up to one window after its timestamp and its timestamp may lie one window
  // ahead, so a nonce must be kept for two windows after it arrived: a bucket goes once its last
  // arrival is that old.
  while (!_buckets.empty() && _buckets.front().start + _span + 2 * _window <= now) {
    Bucket& old = _buckets.front();
    for (const auto& [source, count] : old.sources) {
      auto it = _held.find(source);
      if (it != _held.end() && (it->second -= std::min(it->second, count)) == 0) _held.erase(it);
    }
    _size -= old.nonces.size();
    _buckets.pop_front();
  }
}

NonceCache::Result NonceCache::remember(const std::string& clientKey, const std::string& nonce,
                                        const std::string& address, std::int64_t now) {
  Key key = keyOf('n', clientKey, nonce);
  const std::array<Key, 3> sources = {keyOf('k', clientKey), keyOf('a', address),
                                      keyOf('b', addressBlock(address))};
  const std::array<std::size_t, 3> shares = {_limits.perClientKey, _limits.perAddress, _limits.perBlock};
  std::lock_guard<std::mutex> lock(_mutex);
  expire(now);
  for (const Bucket& b : _buckets)
    if (b.nonces.count(key)) return Result::Replayed;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto it = _held.find(sources[i]);
    if (it != _held.end() && it->second >= shares[i]) return Result::SourceFull;
  }
  // Forgetting a nonce still inside its window would let its request be replayed, so a full cache
  // refuses new requests until entries age out.
  if (_size >= _limits.maxEntries) return Result::Full;
  if (_buckets.empty() || now >= _buckets.back().start + _span) {
    Bucket fresh;
    fresh.start = now - ((now % _span) + _span) % _span;
    _buckets.push_back(std::move(fresh));
  }
  Bucket& current = _buckets.back();
  current.nonces.insert(key);
  for (const Key& s : sources) {
    ++current.sources[s];
    ++_held[s];
  }
  ++_size;
  return Result::Fresh;
}

std::size_t NonceCache::size() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _size;
}

Protocol::Protocol(wire::Bytes serverPrivateKey, ReplayLimits replay)
    : _serverPrivate(std::move(serverPrivateKey)), _nonces(kWindowSeconds, replay) {}

std::optional<env::SessionKeys> Protocol::keysFor(const std::string& clientPubB64) const {
  auto pub = wire::base64Decode(clientPubB64);
  if (!pub || pub->size() != 32) return std::nullopt;
  const std::string id(pub->begin(), pub->end());  // the decoded key: other spellings share it
  {
    std::lock_guard<std::mutex> lock(_keysMutex);
    if (auto it = _keys.find(id); it != _keys.end()) return it->second;
  }
  env::SessionKeys keys;
  try {
    wire::Bytes shared = wire::x25519Shared(_serverPrivate, *pub);
    keys = env::deriveKeys(shared, *pub);
  } catch (const wire::WireError&) {
    return std::nullopt;  // a low-order point gives no usable secret
  }
  std::lock_guard<std::mutex> lock(_keysMutex);
  if (_keys.emplace(id, keys).second) {
    _keyOrder.push_back(id);
    while (_keyOrder.size() > kKeyCacheEntries) {
      _keys.erase(_keyOrder.front());
      _keyOrder.pop_front();
    }
  }
  return keys;
}

namespace {

bool allDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

bool lowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

[[noreturn]] void refuse(int status, const char* code, const std::string& message) {
  throw ProtocolError{status, code, message};
}

}  // namespace

Protocol::Opened Protocol::open(const SignedHeaders& h, const std::string& body, const std::string& address,
                                std::int64_t now) {
  if (!h.keyId || !h.clientPub || !h.timestamp || !h.nonce || !h.signature)
    refuse(400, "missing_headers", "The request is missing its signature headers.");
  if (*h.keyId != env::kKeyId) refuse(401, "unknown_key", "The request names an unknown server key.");
  auto keys = keysFor(*h.clientPub);
  if (!keys) refuse(400, "bad_client_key", "The client key is not a valid X25519 public key.");
  if (!allDigits(*h.timestamp) || h.timestamp->size() > 12 ||
      (h.timestamp->size() > 1 && (*h.timestamp)[0] == '0'))
    refuse(400, "bad_timestamp", "The request timestamp is malformed.");
  std::int64_t ts = std::stoll(*h.timestamp);
  if (ts < now - kWindowSeconds || ts > now + kWindowSeconds)
    refuse(401, "stale_timestamp", "The request timestamp is outside the accepted window; check the clock.");
  if (!lowerHex(*h.nonce) || h.nonce->size() < 16 || h.nonce->size() > 64)
    refuse(400, "bad_nonce", "The request nonce is malformed.");
  auto given = wire::base64Decode(*h.signature);
  std::string expected = env::signature(keys->mac, *h.timestamp, *h.nonce, body);
  auto expectedRaw = wire::base64Decode(expected);
  if (!given || !wire::equalConstantTime(*given, *expectedRaw))
    refuse(401, "bad_signature", "The request signature does not verify.");
  // Only signed requests reach the cache, so nobody can fill it with nonces of their own choosing
  // without the key.
  switch (_nonces.remember(*h.clientPub, *h.nonce, address, now)) {
    case NonceCache::Result::Fresh:
      break;
    case NonceCache::Result::Replayed:
      refuse(401, "replayed_nonce", "This request was already received.");
    case NonceCache::Result::SourceFull:
      refuse(429, "too_many_requests",
             "Too many requests from your network. Please try again in a few minutes.");
    case NonceCache::Result::Full:
      refuse(503, "server_busy", "The server is too busy right now. Please try again in a few minutes.");
  }

  if (!jsonDepthWithin(body, kMaxJsonDepth))
    refuse(400, "too_deep", "The request body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels.");
  nlohmann::ordered_json envelope;
  try {
    envelope = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception&) {
    refuse(400, "bad_envelope", "The request body is not JSON.");
  }
  if (!envelope.is_object()) refuse(400, "bad_envelope", "The request body is not an envelope object.");
  auto v = envelope.find("v");
  if (v == envelope.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1)
    refuse(400, "unsupported_envelope", "Unsupported envelope version.");
  auto iv = envelope.find("iv");
  auto ct = envelope.find("ct");
  if (iv == envelope.end() || ct == envelope.end() || !iv->is_string() || !ct->is_string())
    refuse(400, "bad_envelope", "The envelope members are missing or not texts.");
  auto ivRaw = wire::base64Decode(iv->get<std::string>());
  auto ctRaw = wire::base64Decode(ct->get<std::string>());
  if (!ivRaw || !ctRaw) refuse(400, "bad_envelope", "The envelope members are not Base64.");
  if (ivRaw->size() != env::kNonceSize || ctRaw->size() < env::kTagSize)
    refuse(400, "bad_envelope", "Bad envelope sizes.");
  auto plain = wire::aesGcmDecrypt(keys->enc, *ivRaw, *ctRaw);
  if (!plain) refuse(400, "decryption_failed", "The envelope does not decrypt.");
  std::string plainText = wire::toString(*plain);
  if (!jsonDepthWithin(plainText, kMaxJsonDepth))
    refuse(400, "too_deep", "The request nests deeper than " + std::to_string(kMaxJsonDepth) + " levels.");
  nlohmann::ordered_json payload;
  try {
    payload = nlohmann::ordered_json::parse(plainText);
  } catch (const nlohmann::json::exception&) {
    refuse(400, "decryption_failed", "The sealed payload is not JSON.");
  }
  if (!payload.is_object()) refuse(400, "bad_payload", "The sealed payload is not a JSON object.");
  return Opened{std::move(*keys), std::move(payload)};
}

std::string Protocol::seal(const env::SessionKeys& keys, const nlohmann::ordered_json& payload) {
  return env::sealText(keys.enc, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vedovozi::backend
