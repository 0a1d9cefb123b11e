// A minimal client of the sealed protocol on plain cpp-httplib and wire/, for tests that talk to the
// backend without the Qt client. Every request can be taken apart (prepare, then send) so tests can
// tamper with headers, body or timestamp.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/envelope.h"

namespace vedovozi::test {

class SealedClient {
 public:
  using Json = nlohmann::ordered_json;

  struct Prepared {
    std::string body;
    httplib::Headers headers;
  };

  struct Reply {
    int status = 0;    // 0 when the connection failed
    std::string body;  // raw reply body
    std::string contentType;
    bool sealed = false;  // the body was an envelope and opened
    Json payload;         // opened payload, or the plain JSON body, or null
    std::string error() const {
      return payload.is_object() && payload.contains("error") ? payload["error"].get<std::string>() : "";
    }
    bool ok() const { return payload.is_object() && payload.value("ok", false) == true; }
  };

  SealedClient(std::string baseUrl, const std::string& serverPubB64) : _base(std::move(baseUrl)) {
    _pair = wire::x25519Generate();
    auto serverPub = wire::base64Decode(serverPubB64);
    _keys = wire::envelope::deriveKeys(wire::x25519Shared(_pair.privateKey, *serverPub), _pair.publicKey);
  }

  const wire::envelope::SessionKeys& keys() const { return _keys; }
  std::string clientPubB64() const { return wire::base64Encode(_pair.publicKey); }

  static std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }

  std::string seal(const std::string& plaintext) const {
    return wire::envelope::sealText(_keys.enc, plaintext);
  }

  // Signs `body` exactly as given.
  Prepared prepareRaw(std::string body, const std::string& token = "",
                      std::optional<std::int64_t> timestamp = std::nullopt) const {
    std::string ts = std::to_string(timestamp.value_or(nowSeconds()));
    std::string nonce = wire::hexLower(wire::randomBytes(16));
    Prepared p;
    p.headers = {{"X-Dedav-Key-Id", std::string(wire::envelope::kKeyId)},
                 {"X-Dedav-Client-Pub", clientPubB64()},
                 {"X-Dedav-Timestamp", ts},
                 {"X-Dedav-Nonce", nonce},
                 {"X-Dedav-Signature", wire::envelope::signature(_keys.mac, ts, nonce, body)}};
    if (!token.empty()) p.headers.emplace("Authorization", "Bearer " + token);
    p.body = std::move(body);
    return p;
  }

  Prepared prepare(const Json& payload, const std::string& token = "",
                   std::optional<std::int64_t> timestamp = std::nullopt) const {
    return prepareRaw(seal(payload.dump()), token, timestamp);
  }

  // Connects from this local address (any of 127.0.0.0/8 on loopback), so a test can act as
  // several clients on their own addresses.
  void setSourceAddress(std::string address) { _source = std::move(address); }

  Reply send(const std::string& path, const Prepared& p, const std::string& prefix = "/api/v1") const {
    httplib::Client http(_base);
    if (!_source.empty()) http.set_interface(_source);
    http.set_connection_timeout(5);
    http.set_read_timeout(30);
    auto res = http.Post((prefix + path).c_str(), p.headers, p.body, "application/json; charset=utf-8");
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.contentType = res->get_header_value("Content-Type");
    r.payload = openBody(r.body, r.sealed);
    return r;
  }

  Reply call(const std::string& path, const Json& payload = Json::object(),
             const std::string& token = "") const {
    return send(path, prepare(payload, token));
  }

  // The opened payload for an envelope; the parsed body for plain JSON; null otherwise.
  Json openBody(const std::string& body, bool& sealed) const {
    sealed = false;
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) return nullptr;
    if (!j.is_object() || !j.contains("iv") || !j.contains("ct")) return j;
    auto iv = wire::base64Decode(j["iv"].get<std::string>());
    auto ct = wire::base64Decode(j["ct"].get<std::string>());
    if (!iv || !ct) return nullptr;
    auto plain = wire::aesGcmDecrypt(_keys.enc, *iv, *ct);
    if (!plain) return nullptr;
    sealed = true;
    return Json::parse(wire::toString(*plain), nullptr, false);
  }

  static Json device(const std::string& id, const std::string& name = "test-pc") {
    return Json{{"device_id", id}, {"device_name", name}, {"platform", "windows"}};
  }

 private:
  std::string _base;
  std::string _source;
  wire::X25519KeyPair _pair;
  wire::envelope::SessionKeys _keys;
};

}  // namespace vedovozi::test
