// The backend against hostile clients on the wire: deep nesting, oversized and compressed bodies,
// slow sockets, a full replay cache. Real HTTP on loopback; raw sockets where a client library
// would not misbehave on purpose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "backend/server.h"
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
  BackendFixture fx(BackendOptions{.recordRequests = false, .tune = [](backend::ServerOptions& o) {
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
      if (r.ok()) ++accepted;
      else expectPlainError(r, 429, "too_many_requests");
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

}  // namespace
}  // namespace vedovozi::test
