// The backend against hostile clients on the wire: deep nesting, oversized and compressed bodies,
// slow sockets, a full replay cache. Real HTTP on loopback; raw sockets where a client library
// would not misbehave on purpose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/admin.h"
#include "backend/server.h"
#include "backend/store.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"

namespace vedovozi::test {
namespace {

using Json = SealedClient::Json;
using Clock = std::chrono::steady_clock;

// A raw TCP connection to the server from a chosen loopback address.
class RawSocket {
 public:
  RawSocket(int port, const char* from = "127.0.0.1") {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close();
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~RawSocket() { close(); }
  RawSocket(RawSocket&& o) noexcept : _fd(o._fd) { o._fd = -1; }
  RawSocket(const RawSocket&) = delete;

  bool ok() const { return _fd >= 0; }
  // False once the server has closed or reset the connection.
  bool send(const std::string& data) {
    if (_fd < 0) return false;
    return ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything until the server closes, or until `wait` passes.
  std::string receive(std::chrono::milliseconds wait) {
    std::string out;
    auto until = Clock::now() + wait;
    while (_fd >= 0 && Clock::now() < until) {
      pollfd p{_fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool readable() {
    pollfd p{_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // True when the server has closed its side (a read returns end of file or an error).
  bool closedByServer(std::chrono::milliseconds wait) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      if (n < 0) return false;
    }
  }

 private:
  void close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  int _fd = -1;
};

int statusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string bodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Signed headers of a request as raw HTTP text, for bodies sent by hand.
std::string signedHead(const SealedClient& client, const std::string& signedBody, const std::string& extra) {
  auto p = client.prepareRaw(signedBody);
  std::string head = "POST /api/v1/handshake HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (const auto& [k, v] : p.headers) head += k + ": " + v + "\r\n";
  return head + extra + "\r\n";
}

class HostileTest : public ::testing::Test {
 protected:
  static void expectPlainError(const SealedClient::Reply& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.body.substr(0, 300);
    EXPECT_FALSE(r.sealed);
    ASSERT_TRUE(r.payload.is_object()) << r.body.substr(0, 300);
    EXPECT_EQ(r.payload["error"], code);
    EXPECT_TRUE(r.payload["message"].is_string());
  }
};

// Nesting is refused while parsing, in the sealed payload and in the envelope alike, before anything
// walks the value recursively (a payload 60,000 levels deep used to overflow the stack).
TEST_F(HostileTest, DeepNestingIsRefusedAndTheServerLives) {
  BackendFixture fx;
  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
  struct Case {
    const char* name;
    std::string body;  // signed as it stands
    int status;
    const char* code;
  };
  std::vector<Case> cases = {
      {"payload 60000 deep", client.seal("{\"a\":" + nested(60000) + "}"), 400, "too_deep"},
      {"payload 65 deep", client.seal("{\"a\":" + nested(64) + "}"), 400, "too_deep"},
      {"envelope 60000 deep", "{\"v\":1,\"x\":" + nested(60000) + "}", 400, "too_deep"},
      {"brackets inside a text do not count", client.seal("{\"a\":\"" + std::string(100, '[') + "\\\"\"}"), 200,
       ""},
      {"payload 64 deep", client.seal("{\"a\":" + nested(63) + "}"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send("/handshake", client.prepareRaw(c.body));
    if (c.status == 200)
      EXPECT_TRUE(r.ok()) << r.body.substr(0, 200);
    else
      expectPlainError(r, c.status, c.code);
  }
  EXPECT_TRUE(client.call("/handshake").ok());
}

// The body limit holds whatever the framing: a chunked body is cut off once it passes the limit, and a
// compressed body is refused before a byte of it is expanded.
TEST_F(HostileTest, ChunkedAndCompressedBodiesCannotPassTheLimit) {
  BackendFixture fx;
  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());

  RawSocket chunked(fx.port());
  ASSERT_TRUE(chunked.ok());
  ASSERT_TRUE(chunked.send(signedHead(client, "", "Transfer-Encoding: chunked\r\n")));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";  // 64 KiB
  std::size_t sent = 0;
  // 64 MiB offered; the server stops reading a little past 1 MiB.
  // Like any sensible client, it stops sending once an answer is there.
  for (int i = 0; i < 1024 && !chunked.readable() && chunked.send(chunk); ++i) sent += 0x10000;
  std::string reply = chunked.receive(std::chrono::seconds(5));
  EXPECT_EQ(statusOf(reply), 413) << reply.substr(0, 200);
  EXPECT_EQ(Json::parse(bodyOf(reply), nullptr, false).value("error", ""), "payload_too_large");
  EXPECT_LT(sent, 32u * 1024 * 1024) << "the server kept reading";

  // 16 MiB of zeros compress to about 16 KB.
  std::string zeros(16 * 1024 * 1024, '\0');
  uLongf packedSize = compressBound(static_cast<uLong>(zeros.size()));
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uLong>(zeros.size())),
            Z_OK);
  packed.resize(packedSize);
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(encoding);
    auto p = client.prepareRaw(packed);
    p.headers.emplace("Content-Encoding", encoding);
    expectPlainError(client.send("/handshake", p), 415, "unsupported_encoding");
  }
  EXPECT_TRUE(client.call("/handshake").ok());
}

// Slow clients cannot hold the workers: each request has a deadline for its head and body, one
// address holds only so many connections, and workers are added while others are held. 120 sockets
// dribbling header lines from six addresses (96 of them within the per-address cap, more than the
// library's fixed pool) leave a request from another address answered at once.
TEST_F(HostileTest, SlowSocketsNeitherStarveOthersNorLastForEver) {
  BackendFixture fx(BackendOptions{.tune = [](backend::ServerOptions& o) {
    o.connections.requestDeadline = std::chrono::milliseconds(3000);
  }});
  std::vector<RawSocket> slow;
  const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                              "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  for (int i = 0; i < 120; ++i) {
    slow.emplace_back(fx.port(), addresses[static_cast<std::size_t>(i) % addresses.size()].c_str());
    ASSERT_TRUE(slow.back().ok()) << i;
    slow.back().send("POST /api/v1/handshake HTTP/1.1\r\n");
  }
  // The sockets past the per-address cap are turned away at once with a plain 429.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int refused = 0;
  for (auto& s : slow) {
    if (!s.readable()) continue;
    std::string r = s.receive(std::chrono::milliseconds(50));
    EXPECT_EQ(statusOf(r), 429) << r;
    EXPECT_EQ(Json::parse(bodyOf(r), nullptr, false).value("error", ""), "too_many_connections");
    ++refused;
  }
  EXPECT_EQ(refused, 120 - 6 * 16);
  auto dribble = [&] {
    for (auto& s : slow) s.send("X-Slow: 1\r\n");
  };
  dribble();

  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
  auto started = Clock::now();
  EXPECT_TRUE(client.call("/handshake").ok());
  // Generous for a loaded machine, yet well short of the deadline: the answer did not wait for a
  // worker to be freed.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2000));

  // The others still dribble, yet are cut off by the request deadline.
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    dribble();
  }
  int closed = 0;
  for (auto& s : slow)
    if (s.closedByServer(std::chrono::milliseconds(10))) ++closed;
  EXPECT_EQ(closed, 120);
  for (const auto& a : addresses) EXPECT_EQ(fx.server().connectionsFrom(a), 0u) << a;
}

// A full replay cache refuses new requests rather than forget a nonce that is still inside its window.
TEST_F(HostileTest, FullReplayCacheRefusesInsteadOfForgetting) {
  BackendFixture fx(BackendOptions{.tune = [](backend::ServerOptions& o) { o.replay.maxEntries = 4; }});
  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
  auto first = client.prepare(Json::object());
  ASSERT_TRUE(client.send("/handshake", first).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.call("/handshake").ok());
  expectPlainError(client.call("/handshake"), 503, "server_busy");
  expectPlainError(client.send("/handshake", first), 401, "replayed_nonce");
}

// One host signing with throwaway keys fills only its own share of the replay cache: its key, its
// address and its /24 are refused (429) before anything of theirs is stored, while a client from
// another network still gets in, and every nonce seen is still refused as a replay.
TEST_F(HostileTest, ReplayCacheFloodFromOneNetworkLocksOutOnlyThatNetwork) {
  BackendFixture fx(
      BackendOptions{.recordRequests = false, .tune = [](backend::ServerOptions& o) {
                       o.replay = {.maxEntries = 60, .perClientKey = 10, .perAddress = 20, .perBlock = 40};
                     }});
  SealedClient flooder(fx.baseUrl(), fx.serverPublicKeyB64());
  flooder.setSourceAddress("127.0.0.2");
  auto first = flooder.prepare(Json::object());
  ASSERT_TRUE(flooder.send("/handshake", first).ok());
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(flooder.call("/handshake").ok()) << i;
  expectPlainError(flooder.call("/handshake"), 429, "too_many_requests");  // the key's share
  // Fresh keys from the same address, then from its neighbours.
  auto flood = [&](const char* from, int count) {
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
      SealedClient throwaway(fx.baseUrl(), fx.serverPublicKeyB64());
      throwaway.setSourceAddress(from);
      auto r = throwaway.call("/handshake");
      if (r.ok())
        ++accepted;
      else
        expectPlainError(r, 429, "too_many_requests");
    }
    return accepted;
  };
  EXPECT_EQ(flood("127.0.0.2", 15), 10);  // the address's share
  EXPECT_EQ(flood("127.0.0.3", 25), 20);  // the block's share is reached
  EXPECT_EQ(flood("127.0.0.4", 5), 0);
  EXPECT_EQ(fx.server().rememberedNonces(), 40u);

  SealedClient other(fx.baseUrl(), fx.serverPublicKeyB64());
  other.setSourceAddress("127.0.1.2");
  EXPECT_TRUE(other.call("/handshake").ok());
  fx.createUser("owner@example.com", "owner-password", "Owner");
  Json signIn = {{"email", "owner@example.com"}, {"password", "owner-password"}};
  signIn.update(SealedClient::device("owner-pc"));
  EXPECT_TRUE(other.call("/auth/login", signIn).ok());
  expectPlainError(flooder.send("/handshake", first), 401, "replayed_nonce");
}

// Signs in from a chosen loopback address, optionally naming a device.
SealedClient::Reply signIn(const BackendFixture& fx, const std::string& from, const std::string& email,
                           const std::string& password, const std::string& device = "") {
  SealedClient c(fx.baseUrl(), fx.serverPublicKeyB64());
  c.setSourceAddress(from);
  Json body = {{"email", email}, {"password", password}};
  if (!device.empty()) body.update(SealedClient::device(device));
  return c.call("/auth/login", body);
}

// The owner of an account a stranger keeps locking always has a way in: the device the account
// already uses signs in with the right password whatever the lock; a password reset lifts the lock
// and so does the administrator; refusals while locked count against the guesser's address; the lock
// is in the database, so a restart does not lift it.
TEST_F(HostileTest, AStrangerCannotKeepTheOwnerOut) {
  BackendFixture fx(BackendOptions{.seedDemo = true});
  const std::string owner = "owner@example.com";
  fx.createUser(owner, "owner-password", "Owner");
  fx.activateSubscription(owner, "basic", "monthly");
  auto first = signIn(fx, "127.0.0.9", owner, "owner-password", "owner-pc");
  ASSERT_TRUE(first.ok());
  SealedClient ownerClient(fx.baseUrl(), fx.serverPublicKeyB64());
  ASSERT_TRUE(
      ownerClient.call("/devices/register", SealedClient::device("owner-pc"), first.payload["token"]).ok());

  auto lock = [&](const std::string& from) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(signIn(fx, from, owner, "guess-" + std::to_string(i)).status, 401);
  };
  lock("127.0.2.1");
  EXPECT_EQ(signIn(fx, "127.0.0.9", owner, "owner-password", "new-laptop").status, 429);
  EXPECT_EQ(signIn(fx, "127.0.0.9", owner, "owner-password").status, 429);
  EXPECT_TRUE(signIn(fx, "127.0.0.9", owner, "owner-password", "owner-pc").ok());
  EXPECT_EQ(signIn(fx, "127.0.0.9", owner, "wrong-password", "owner-pc").status, 401);

  // The guesser keeps trying during the lock: refused, and counted against its address.
  int refusedAsNetwork = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = signIn(fx, "127.0.2.1", owner, "guess-again");
    EXPECT_EQ(r.status, 429);
    if (r.payload.value("message", "").find("from your network") != std::string::npos) ++refusedAsNetwork;
  }
  EXPECT_GE(refusedAsNetwork, 5);
  fx.createUser("bystander@example.com", "bystander-password", "B");
  EXPECT_EQ(signIn(fx, "127.0.2.1", "bystander@example.com", "bystander-password").status, 429);

  // A restart keeps the lock.
  {
    backend::ServerOptions again;
    again.dataDir = fx.dataDir();
    again.printOutbox = false;
    again.keepAlive = false;
    backend::BackendServer restarted(again);
    int port = restarted.start("127.0.0.1", 0);
    SealedClient c("http://127.0.0.1:" + std::to_string(port), restarted.publicKeyB64());
    c.setSourceAddress("127.0.0.10");
    EXPECT_EQ(c.call("/auth/login", {{"email", owner}, {"password", "owner-password"}}).status, 429);
    restarted.stop();
  }

  // A reset lifts the lock, and the new password works from a new device at once.
  SealedClient mailer(fx.baseUrl(), fx.serverPublicKeyB64());
  mailer.setSourceAddress("127.0.0.11");
  ASSERT_TRUE(mailer.call("/auth/forgot", {{"email", owner}}).ok());
  auto link = fx.latestResetLink(owner);
  ASSERT_TRUE(link);
  httplib::Client http(fx.baseUrl());
  auto form = http.Post(link->substr(fx.baseUrl().size()).c_str(), "password=fresh-password-1",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_TRUE(signIn(fx, "127.0.0.12", owner, "fresh-password-1", "new-laptop").ok());

  // So does the administrator.
  lock("127.0.2.2");
  EXPECT_EQ(signIn(fx, "127.0.0.12", owner, "fresh-password-1", "new-laptop").status, 429);
  EXPECT_TRUE(fx.store().unlockAccount(owner));
  EXPECT_TRUE(signIn(fx, "127.0.0.12", owner, "fresh-password-1", "new-laptop").ok());
}

// Sign-ins naming no address, or addresses without accounts, never push a live lock out of the lock
// table, however many there are.
TEST_F(HostileTest, JunkSignInsDoNotFlushALock) {
  BackendFixture fx(BackendOptions{.recordRequests = false,
                                   .tune = [](backend::ServerOptions& o) { o.rates.trackedKeys = 8; }});
  const std::string owner = "held@example.com";
  fx.createUser(owner, "held-password", "Held");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(signIn(fx, "127.0.4.1", owner, "guess").status, 401);
  for (int i = 0; i < 60; ++i) {
    std::string from = "127.0.5." + std::to_string(i + 1);
    std::string email =
        i % 2 ? "not an address " + std::to_string(i) : "nobody" + std::to_string(i) + "@example.com";
    EXPECT_EQ(signIn(fx, from, email, "whatever").status, 401) << email;
  }
  EXPECT_EQ(signIn(fx, "127.0.4.2", owner, "held-password").status, 429);
}

// Spraying one password over many accounts from many addresses meets a budget for the whole service;
// the device an account already uses still gets in.
TEST_F(HostileTest, PasswordSprayingMeetsAServiceWideBudget) {
  BackendFixture fx(
      BackendOptions{.seedDemo = true, .recordRequests = false, .tune = [](backend::ServerOptions& o) {
                       o.rates.signInFailuresGlobal = 10;
                     }});
  fx.createUser("daily@example.com", "daily-password", "Daily");
  fx.activateSubscription("daily@example.com", "basic", "monthly");
  auto daily = signIn(fx, "127.0.6.1", "daily@example.com", "daily-password", "daily-pc");
  ASSERT_TRUE(daily.ok());
  SealedClient dailyClient(fx.baseUrl(), fx.serverPublicKeyB64());
  ASSERT_TRUE(
      dailyClient.call("/devices/register", SealedClient::device("daily-pc"), daily.payload["token"]).ok());

  int checked = 0, refused = 0;
  for (int i = 0; i < 25; ++i) {
    std::string email = "sprayed" + std::to_string(i) + "@example.com";
    if (i < 12) fx.createUser(email, "their-own-password", "S");
    auto r = signIn(fx, "127.0.7." + std::to_string(i + 1), email, "Password123");
    if (r.status == 401)
      ++checked;
    else if (r.status == 429)
      ++refused;
  }
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(refused, 15);
  EXPECT_TRUE(signIn(fx, "127.0.6.1", "daily@example.com", "daily-password", "daily-pc").ok());
}

// Every session belongs to a device on the owner's list, which the owner can revoke; a device beyond
// the plan's limit is listed but gets no node credentials.
TEST_F(HostileTest, EverySessionIsAListedDeviceAndTheLimitHoldsForNodes) {
  BackendFixture fx(BackendOptions{.seedDemo = true});
  const std::string owner = "one@example.com";
  fx.createUser(owner, "one-password", "One");
  fx.activateSubscription(owner, "basic", "monthly");  // one device
  SealedClient c(fx.baseUrl(), fx.serverPublicKeyB64());
  auto session = [&](const std::string& device) {
    Json body = {{"email", owner}, {"password", "one-password"}};
    body.update(SealedClient::device(device));
    return c.call("/auth/login", body).payload.value("token", "");
  };
  auto nodes = [&](const std::string& token) {
    Json ask = {{"server_id", "demo-sub"}};
    return c.call("/servers/nodes", ask, token);
  };
  std::string first = session("pc-1");
  auto listed = nodes(first);  // the client lists nodes before its first connect
  ASSERT_TRUE(listed.ok()) << listed.payload.dump();
  EXPECT_FALSE(listed.payload["nodes"].empty());
  EXPECT_TRUE(c.call("/devices/register", SealedClient::device("pc-1"), first).ok());

  for (int i = 2; i <= 5; ++i) {
    std::string device = "pc-" + std::to_string(i);
    std::string token = session(device);
    ASSERT_FALSE(token.empty());
    auto refused = nodes(token);
    EXPECT_EQ(refused.status, 403) << device;
    EXPECT_EQ(refused.payload.value("error", ""), "device_limit");
    EXPECT_FALSE(refused.payload.contains("nodes"));
    EXPECT_EQ(c.call("/devices/register", SealedClient::device(device), token).status, 403);
  }
  std::string noDevice =
      c.call("/auth/login", {{"email", owner}, {"password", "one-password"}}).payload.value("token", "");
  EXPECT_EQ(nodes(noDevice).status, 403);

  auto list = c.call("/devices/list", Json::object(), first);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& d : list.payload["devices"]) ids.push_back(d["device_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"pc-1", "pc-2", "pc-3", "pc-4", "pc-5", "dedav-unknown"}));
  EXPECT_EQ(c.call("/me", Json::object(), first).payload["devices_used"], 1);
  // Revoking a listed device ends its session.
  ASSERT_TRUE(c.call("/devices/revoke", {{"device_id", "dedav-unknown"}}, first).ok());
  EXPECT_EQ(c.call("/me", Json::object(), noDevice).status, 401);
  EXPECT_TRUE(nodes(first).ok());
}

int statusLines(const std::string& reply) {
  int n = 0;
  for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string::npos;
       at = reply.find("HTTP/1.1 ", at + 1))
    ++n;
  return n;
}

// A request head is bounded in bytes and in header fields: past either, 431 and the connection
// closes, instead of the head growing until the deadline (about 100 bytes held per line before).
TEST_F(HostileTest, RequestHeadsAreBounded) {
  BackendFixture fx;
  std::string start = "GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string head;  // sent as it stands
    int status;
  };
  std::string manyLines, longLines, fewLines;
  for (int i = 0; i < 5000; ++i) manyLines += "X-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 6; ++i)
    longLines += "X-Long-" + std::to_string(i) + ": " + std::string(7000, 'a') + "\r\n";
  for (int i = 0; i < 90; ++i) fewLines += "X-" + std::to_string(i) + ": 1\r\n";
  std::vector<Case> cases = {
      {"5000 header fields, no end", start + manyLines, 431},
      {"42 KB of header fields", start + longLines + "\r\n", 431},
      {"90 header fields", start + fewLines + "\r\n", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(fx.port());
    ASSERT_TRUE(s.ok());
    s.send(c.head);
    std::string reply = s.receive(std::chrono::milliseconds(c.status == 204 ? 1000 : 5000));
    EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 200);
    if (c.status == 431) {
      EXPECT_EQ(Json::parse(bodyOf(reply), nullptr, false).value("error", ""), "headers_too_large");
    }
  }
  // Many such heads at once are each cut off at the bound.
  std::vector<RawSocket> sockets;
  for (int i = 0; i < 32; ++i) {
    sockets.emplace_back(fx.port(), ("127.0.8." + std::to_string(i + 1)).c_str());
    sockets.back().send(start);
  }
  for (int round = 0; round < 20; ++round)
    for (auto& s : sockets) s.send(manyLines.substr(0, 4000));
  for (auto& s : sockets) EXPECT_EQ(statusOf(s.receive(std::chrono::seconds(5))), 431);
}

// Every framing that a proxy in front could read differently from us is refused with 400 (411 for
// a body without a length) and the connection closed: the request "smuggled" behind it is never
// answered.
TEST_F(HostileTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  BackendFixture fx(BackendOptions{.tune = [](backend::ServerOptions& o) { o.keepAlive = true; }});
  const std::string smuggled = "GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string post = "POST /api/v1/handshake HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two Content-Lengths", post + "Content-Length: 0\r\nContent-Length: 48\r\n\r\n", 400},
      {"a list of Content-Lengths", post + "Content-Length: 0, 48\r\n\r\n", 400},
      {"Content-Length +5", post + "Content-Length: +5\r\n\r\nhello", 400},
      {"Content-Length 0x10", post + "Content-Length: 0x10\r\n\r\n", 400},
      {"Content-Length 5 5", post + "Content-Length: 5 5\r\n\r\n", 400},
      {"Transfer-Encoding Chunked", post + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding padded", post + "Transfer-Encoding:  chunked\t\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"two Transfer-Encodings",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"obs-fold", post + "X-Folded: a\r\n b\r\nContent-Length: 0\r\n\r\n", 400},
      {"NUL in a value", post + "X-Nul: a" + std::string(1, '\0') + "b\r\nContent-Length: 0\r\n\r\n", 400},
      {"bare CR in a value", post + "X-Cr: a\rb\r\nContent-Length: 0\r\n\r\n", 400},
      {"bare LF line end", post + "Content-Length: 5\n\r\nhello", 400},
      {"space before the colon", post + "Content-Length : 5\r\n\r\nhello", 400},
      {"POST without a length", post + "\r\n", 411},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(fx.port());
    ASSERT_TRUE(s.ok());
    s.send(c.request + smuggled);
    std::string reply = s.receive(std::chrono::seconds(3));
    EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 300);
    EXPECT_EQ(statusLines(reply), 1) << "the smuggled request was answered:\n" << reply.substr(0, 600);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  }
  // Sound framing keeps the connection for the next request.
  RawSocket s(fx.port());
  s.send("GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" + smuggled);
  EXPECT_EQ(statusLines(s.receive(std::chrono::milliseconds(1500))), 2);
  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
  EXPECT_TRUE(client.call("/handshake").ok());
}

// Rotating source addresses cannot take every worker: a block holds only so many connections, the
// total stays below the workers, and at the total a newcomer from a smaller block takes the place of
// a slow connection of the largest, so a normal request from elsewhere is answered at once while 160
// slow connections from ten blocks (more than the workers) keep coming.
TEST_F(HostileTest, SlowConnectionsFromManyBlocksLeaveRoomForOthers) {
  BackendFixture fx(BackendOptions{.tune = [](backend::ServerOptions& o) {
    o.connections.requestDeadline = std::chrono::milliseconds(6000);
    o.connections.workerThreads = 64;
    o.connections.maxConnections = 48;
    o.connections.maxConnectionsPerBlock = 24;
  }});
  std::vector<RawSocket> slow;
  // Ten blocks of two addresses, sixteen connections each: the first five (taking the whole total
  // at first) dribble a body after a complete head, the others their head.
  for (int block = 0; block < 10; ++block)
    for (int host = 1; host <= 2; ++host)
      for (int i = 0; i < 8; ++i) {
        std::string from = "127.0." + std::to_string(20 + block) + "." + std::to_string(host);
        slow.emplace_back(fx.port(), from.c_str());
        slow.back().send(
            block >= 5 ? "POST /api/v1/handshake HTTP/1.1\r\n"
                       : "POST /api/v1/handshake HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
      }
  // Past the total, the server turns sockets away or closes the oldest slow ones of the largest
  // blocks for newcomers from smaller ones; never more than the total are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int held = 0;
  for (auto& s : slow) {
    if (!s.readable()) {
      ++held;
      continue;
    }
    int status = statusOf(s.receive(std::chrono::milliseconds(50)));
    EXPECT_TRUE(status == 0 || status == 429 || status == 503) << status;
  }
  EXPECT_LE(held, 48);
  EXPECT_GE(held, 40);
  for (auto& s : slow) s.send("X-Slow: 1\r\n");

  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
  client.setSourceAddress("127.0.99.1");
  for (int i = 0; i < 3; ++i) {
    auto started = Clock::now();
    EXPECT_TRUE(client.call("/handshake").ok());
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2000));
  }
}

// Addresses that look alike are one account: case beyond ASCII, composed and decomposed accents,
// fullwidth and Cyrillic letters. Sign-in with any of the forms reaches the same account.
TEST_F(HostileTest, LookAlikeAddressesAreOneAccount) {
  BackendFixture fx(BackendOptions{.tune = [](backend::ServerOptions& o) { o.rates.mailsPerAddress = 100; }});
  std::string id = fx.createUser("jos\u00e9.anna@example.com", "anna-password", "Anna");
  SealedClient c(fx.baseUrl(), fx.serverPublicKeyB64());
  for (const char* lookAlike : {
           "JOS\u00c9.ANNA@EXAMPLE.COM",                 // case beyond ASCII
           "jose\u0301.anna@example.com",                // decomposed accent
           "\uff4a\uff4f\uff53\u00e9.anna@example.com",  // fullwidth letters
           "jos\u00e9.\u0430nna@example.com",            // a Cyrillic a
           "jos\u00e9.anna@\u0435xample.com",            // a Cyrillic e in the domain
           "  jos\u00e9.anna@example.com ",
       }) {
    SCOPED_TRACE(lookAlike);
    auto r = c.call("/auth/register/start", {{"email", lookAlike}});
    EXPECT_EQ(r.status, 409) << r.payload.dump();
    EXPECT_EQ(r.payload.value("error", ""), "email_taken");
    EXPECT_TRUE(c.call("/auth/login", {{"email", lookAlike}, {"password", "anna-password"}}).ok());
  }
  EXPECT_EQ(fx.createUser("jose\u0301.ANNA@example.com", "anna-password", "Anna"), id);
  EXPECT_EQ(fx.store().listAccounts().size(), 1u);
  EXPECT_TRUE(c.call("/auth/register/start", {{"email", "jose.anna@example.com"}}).ok());  // another address
}

// The administration tool refuses text that is not UTF-8 at the door (listing used to fail after
// it), answers --help, and shows dates as dates; update archives are as private as the rest.
TEST_F(HostileTest, AdminToolRefusesBadTextAndSpeaksPlainly) {
  BackendFixture fx(BackendOptions{.seedDemo = true});
  auto admin = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = backend::runAdmin(fx.store(), args, out, err);
    return std::make_tuple(code, out.str(), err.str());
  };
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"create-user", "bad\xff@example.com", "long-password", "Name"},
           {"create-user", "ok@example.com", "long-password", "Na\xc3"},
           {"create-user", "ok@example.com", "long-password", "\xed\xa0\x80"},  // a surrogate
       }) {
    auto [code, out, err] = admin(bad);
    EXPECT_EQ(code, 1) << out;
    EXPECT_FALSE(err.empty());
  }
  auto [listed, accounts, listErr] = admin({"list", "accounts"});
  EXPECT_EQ(listed, 0) << listErr;
  EXPECT_EQ(accounts.find("ok@example.com"), std::string::npos);

  fx.createUser("dated@example.com", "dated-password", "Dated");
  fx.activateSubscription("dated@example.com", "basic", "monthly");
  std::tie(listed, accounts, listErr) = admin({"list", "accounts"});
  EXPECT_TRUE(
      std::regex_search(accounts, std::regex(R"(basic monthly until 20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << accounts;

  for (const char* command : {"publish-update", "update-keygen", "help"}) {
    auto [code, out, err] = admin({command, "--help"});
    EXPECT_EQ(code, 0) << command << ": " << err;
    EXPECT_NE(out.find("publish-update --version V --file ARCHIVE"), std::string::npos) << command;
  }

  ASSERT_EQ(std::get<0>(admin({"update-keygen"})), 0);
  const std::string archive = fx.dataDir() + "/client.zip";
  { std::ofstream(archive) << "PK\x03\x04 not much of an archive"; }
  auto [published, out, err] = admin({"publish-update", "--version", "9.9.9", "--file", archive});
  ASSERT_EQ(published, 0) << err;
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fx.dataDir() + "/updates")) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
    if (e.is_regular_file()) ++files;
  }
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace vedovozi::test
