// The sealed protocol as the backend enforces it, over real HTTP.
#include <gtest/gtest.h>

#include "backend/limits.h"
#include "backend/protocol.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"

namespace vedovozi::test {
namespace {

using Json = SealedClient::Json;

class ProtocolTest : public ::testing::Test {
 protected:
  BackendFixture fx;
  SealedClient client{fx.baseUrl(), fx.serverPublicKeyB64()};

  // A protocol refusal is a plain object the client can tell from an envelope.
  static void expectPlainError(const SealedClient::Reply& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_FALSE(r.sealed);
    ASSERT_TRUE(r.payload.is_object()) << r.body;
    EXPECT_EQ(r.payload["ok"], false);
    EXPECT_EQ(r.payload["error"], code);
    EXPECT_TRUE(r.payload["message"].is_string());
    EXPECT_EQ(r.body.find("\"iv\""), std::string::npos);
    EXPECT_EQ(r.body.front(), '{');
  }
};

TEST_F(ProtocolTest, HandshakeIsAnsweredSealed) {
  auto r = client.call("/handshake");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.sealed);
  EXPECT_TRUE(r.ok());
  auto envelope = Json::parse(r.body);
  ASSERT_EQ(envelope.size(), 3u);
  EXPECT_EQ(envelope.begin().key(), "v");
  EXPECT_EQ(r.contentType.rfind("application/json", 0), 0u);
}

TEST_F(ProtocolTest, ReusedNonceIsRefused) {
  auto p = client.prepare(Json::object());
  EXPECT_TRUE(client.send("/handshake", p).ok());
  expectPlainError(client.send("/handshake", p), 401, "replayed_nonce");
  // The same nonce on another path is a replay too.
  expectPlainError(client.send("/plans", p), 401, "replayed_nonce");
}

TEST_F(ProtocolTest, TimestampWindowIsFiveMinutes) {
  const std::int64_t now = SealedClient::nowSeconds();
  struct Case {
    std::int64_t offset;
    bool accepted;
  };
  for (Case c : {Case{-360, false}, Case{-280, true}, Case{280, true}, Case{360, false}}) {
    auto r = client.send("/handshake", client.prepare(Json::object(), "", now + c.offset));
    if (c.accepted)
      EXPECT_TRUE(r.ok()) << c.offset << " " << r.body;
    else
      expectPlainError(r, 401, "stale_timestamp");
  }
}

// Every way a request can be forged or mangled, each with a correctly signed remainder.
TEST_F(ProtocolTest, TamperedRequestsAreRefusedWithPlainErrors) {
  SealedClient stranger(fx.baseUrl(), wire::base64Encode(wire::x25519Generate().publicKey));
  struct Case {
    const char* name;
    std::function<SealedClient::Prepared()> make;
    int status;
    const char* code;
  };
  auto withHeader = [](SealedClient::Prepared p, const std::string& name, const std::string& value) {
    p.headers.erase(name);
    if (!value.empty()) p.headers.emplace(name, value);
    return p;
  };
  std::vector<Case> cases = {
      {"body changed after signing",
       [&] {
         auto p = client.prepare(Json::object());
         p.body.back() = ' ';
         return p;
       },
       401, "bad_signature"},
      {"signed with another key", [&] { return stranger.prepare(Json::object()); }, 401, "bad_signature"},
      {"signature not Base64",
       [&] { return withHeader(client.prepare(Json::object()), "X-Dedav-Signature", "%%%"); }, 401,
       "bad_signature"},
      {"unknown key id",
       [&] { return withHeader(client.prepare(Json::object()), "X-Dedav-Key-Id", "other-key"); }, 401,
       "unknown_key"},
      {"no nonce", [&] { return withHeader(client.prepare(Json::object()), "X-Dedav-Nonce", ""); }, 400,
       "missing_headers"},
      {"short client key",
       [&] {
         return withHeader(client.prepare(Json::object()), "X-Dedav-Client-Pub",
                           wire::base64Encode(wire::randomBytes(31)));
       },
       400, "bad_client_key"},
      {"timestamp not a number",
       [&] { return withHeader(client.prepare(Json::object()), "X-Dedav-Timestamp", "12e9"); }, 400,
       "bad_timestamp"},
      {"body not JSON", [&] { return client.prepareRaw("not json"); }, 400, "bad_envelope"},
      {"envelope version 2", [&] { return client.prepareRaw(R"({"v":2,"iv":"","ct":""})"); }, 400,
       "unsupported_envelope"},
      {"iv of 16 bytes",
       [&] {
         return client.prepareRaw(R"({"v":1,"iv":")" + wire::base64Encode(wire::randomBytes(16)) +
                                  R"(","ct":")" + wire::base64Encode(wire::randomBytes(32)) + "\"}");
       },
       400, "bad_envelope"},
      {"flipped ciphertext bit",
       [&] {
         auto env = Json::parse(client.seal(R"({"a":1})"));
         auto ct = *wire::base64Decode(env["ct"].get<std::string>());
         ct[0] ^= 1;
         env["ct"] = wire::base64Encode(ct);
         return client.prepareRaw(env.dump());
       },
       400, "decryption_failed"},
      {"sealed array", [&] { return client.prepareRaw(client.seal("[1,2]")); }, 400, "bad_payload"},
      {"sealed text that is not JSON", [&] { return client.prepareRaw(client.seal("hello")); }, 400,
       "decryption_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectPlainError(client.send("/me", c.make()), c.status, c.code);
  }
  // None of it disturbed the server.
  EXPECT_TRUE(client.call("/handshake").ok());
}

TEST_F(ProtocolTest, OversizedBodyIsRefusedAndTheServerCarriesOn) {
  auto p = client.prepareRaw(std::string(1024 * 1024 + 1, 'x'));
  expectPlainError(client.send("/auth/login", p), 413, "payload_too_large");
  EXPECT_TRUE(client.call("/handshake").ok());
}

TEST_F(ProtocolTest, UnknownPathsAndMethodsGetErrorObjects) {
  expectPlainError(client.call("/no/such/thing"), 404, "not_found");
  httplib::Client http(fx.baseUrl());
  auto get = http.Get("/api/v1/me");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(Json::parse(get->body)["ok"], false);
  auto root = http.Get("/nothing-here");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
  EXPECT_EQ(Json::parse(root->body)["error"], "not_found");
}

TEST_F(ProtocolTest, LocalRunHelpers) {
  httplib::Client http(fx.baseUrl());
  auto geo = http.Get("/json/?fields=query,country");
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->status, 200);
  auto j = Json::parse(geo->body);
  EXPECT_EQ(j["query"], "127.0.0.1");
  EXPECT_EQ(j["country"], "Localhost");
  auto check = http.Get("/generate_204");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 204);
  EXPECT_TRUE(check->body.empty());
}

// The fixture's hooks, which the client tests rely on.
TEST_F(ProtocolTest, FixtureFaultsApplyInOrderAndThenStop) {
  fx.injectFault("/handshake", Fault{.status = 503, .body = R"({"ok":false,"message":"down"})"});
  fx.injectFault("/handshake", Fault{.body = R"({"ok":false,"message":"sealed"})", .sealBody = true});
  fx.injectFault("/handshake", Fault{.status = 500});
  auto first = client.call("/handshake");
  EXPECT_EQ(first.status, 503);
  EXPECT_FALSE(first.sealed);
  EXPECT_EQ(first.payload["message"], "down");
  auto second = client.call("/handshake");
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(second.sealed);
  EXPECT_EQ(second.payload["message"], "sealed");
  auto third = client.call("/handshake");  // handled, status replaced
  EXPECT_EQ(third.status, 500);
  EXPECT_TRUE(third.sealed);
  EXPECT_TRUE(third.ok());
  EXPECT_TRUE(client.call("/handshake").ok());
  EXPECT_EQ(client.call("/handshake").status, 200);
  EXPECT_EQ(fx.requestCount("/handshake"), 5);
  EXPECT_EQ(fx.lastRequestPayload("/handshake"), "{}");
  EXPECT_EQ(fx.lastRequestHeaders("/handshake").at("X-Dedav-Key-Id"), "tbueh-ezu-8");

  fx.injectFault("/plans", Fault{.contentType = "text/plain; charset=iso-8859-1", .times = -1});
  EXPECT_EQ(client.call("/plans").contentType, "text/plain; charset=iso-8859-1");
  EXPECT_EQ(client.call("/plans").contentType, "text/plain; charset=iso-8859-1");
  fx.clearFaults();
  EXPECT_EQ(client.call("/plans").contentType.rfind("application/json", 0), 0u);
}

}  // namespace
}  // namespace vedovozi::test

namespace vedovozi::test {
namespace {

// The replay cache forgets nonces only once their timestamps can no longer pass the window. Full, it
// refuses new nonces instead of forgetting one still inside its window, which would let a replay in;
// a source over its share is refused while others still get in.
TEST(NonceCacheTest, KeepsNoncesInsideTheirWindowAndRefusesWhenFull) {
  using R = backend::NonceCache::Result;
  backend::NonceCache cache(300, {.maxEntries = 3, .perClientKey = 3, .perAddress = 3, .perBlock = 3});
  const std::string from = "192.0.2.1";
  EXPECT_EQ(cache.remember("key", "a", from, 1000), R::Fresh);
  EXPECT_EQ(cache.remember("key", "a", from, 1000), R::Replayed);
  EXPECT_EQ(cache.remember("key", "a", "198.51.100.7", 1000), R::Replayed);  // whoever sends it again
  EXPECT_EQ(cache.remember("key", "a", from, 1600),
            R::Replayed);  // a timestamp up to a window ahead is still valid
  EXPECT_EQ(cache.remember("other", "a", from, 1001), R::Fresh);  // nonces are per client key
  EXPECT_EQ(cache.remember("key", "c", from, 1002), R::Fresh);
  EXPECT_EQ(cache.remember("key", "d", "203.0.113.9", 1003), R::Full);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.remember("key", "a", from, 1605), R::Replayed);  // still known, so still a replay
  EXPECT_EQ(cache.remember("key", "d", from, 2000), R::Fresh);     // "a" has aged out and made room
}

TEST(NonceCacheTest, EachSourceHoldsOnlyItsShare) {
  using R = backend::NonceCache::Result;
  backend::NonceCache cache(300, {.maxEntries = 100, .perClientKey = 2, .perAddress = 4, .perBlock = 6});
  // One client key.
  EXPECT_EQ(cache.remember("k1", "n1", "10.0.0.1", 1000), R::Fresh);
  EXPECT_EQ(cache.remember("k1", "n2", "10.0.0.1", 1000), R::Fresh);
  EXPECT_EQ(cache.remember("k1", "n3", "10.0.0.1", 1000), R::SourceFull);
  // One address, whatever its keys.
  EXPECT_EQ(cache.remember("k2", "n1", "10.0.0.1", 1000), R::Fresh);
  EXPECT_EQ(cache.remember("k3", "n1", "10.0.0.1", 1000), R::Fresh);
  EXPECT_EQ(cache.remember("k4", "n1", "10.0.0.1", 1000), R::SourceFull);
  // One /24, whatever its addresses; IPv6 counts per /64.
  EXPECT_EQ(cache.remember("k5", "n1", "10.0.0.2", 1000), R::Fresh);
  EXPECT_EQ(cache.remember("k6", "n1", "10.0.0.3", 1000), R::Fresh);
  EXPECT_EQ(cache.remember("k7", "n1", "10.0.0.4", 1000), R::SourceFull);
  EXPECT_EQ(cache.remember("k8", "n1", "10.0.1.4", 1000), R::Fresh);
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(cache.remember("v6-" + std::to_string(i), "n1", "2001:db8::" + std::to_string(i), 1000),
              R::Fresh);
  EXPECT_EQ(cache.remember("v6-7", "n1", "2001:db8::ffff:7", 1000), R::SourceFull);
  EXPECT_EQ(cache.remember("v6-7", "n1", "2001:db8:0:1::7", 1000), R::Fresh);
  // Refused nonces were not stored: the share is free again once the old ones age out.
  EXPECT_EQ(cache.remember("k1", "n3", "10.0.0.1", 2000), R::Fresh);
}

TEST(AddressBlockTest, IPv4By24AndIPv6By64) {
  EXPECT_EQ(backend::addressBlock("192.0.2.77"), "192.0.2.0/24");
  EXPECT_EQ(backend::addressBlock("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(backend::addressBlock("not an address"), "not an address");
}

}  // namespace
}  // namespace vedovozi::test
