// What the sealed protocol costs the backend: the envelope work alone, and a sealed round trip next to a
// plain POST of the same size to a trivial echo server, both on loopback over one kept-alive connection.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "backend/keys.h"
#include "backend/protocol.h"
#include "backend/server.h"
#include "tests/support/sealed_client.h"

namespace {

namespace fs = std::filesystem;
using vedovozi::test::SealedClient;

struct Backend {
  fs::path dir = fs::temp_directory_path() / ("backend-bench-" + std::to_string(::getpid()));
  std::unique_ptr<vedovozi::backend::BackendServer> server;
  std::string token;
  Backend() {
    fs::remove_all(dir);
    vedovozi::backend::generateServerKey(dir);
    vedovozi::backend::ServerOptions options{.dataDir = dir, .printOutbox = false};
    // One client key sends every request of a run, far beyond one real client's share of the
    // replay cache.
    options.replay.perClientKey = options.replay.perAddress = options.replay.perBlock =
        options.replay.maxEntries;
    server = std::make_unique<vedovozi::backend::BackendServer>(options);
    server->start("127.0.0.1", 0);
    server->store().createUser("bench@example.com", "bench-password", "Bench");
  }
  ~Backend() {
    server->stop();
    server.reset();
    fs::remove_all(dir);
  }
};

std::string payload1k() {
  return SealedClient::Json{{"pad", std::string(1000, 'x')}}.dump();
}

// Client seal + headers, then the server's verification and opening.
void BM_SealSignOpen1K(benchmark::State& state) {
  auto key = vedovozi::wire::x25519Generate();
  // One client key from one address for every iteration: no per-source share may stop the loop.
  constexpr std::size_t kAll = std::size_t{1} << 40;
  vedovozi::backend::Protocol protocol(
      key.privateKey, {.maxEntries = kAll, .perClientKey = kAll, .perAddress = kAll, .perBlock = kAll});
  SealedClient client("http://127.0.0.1:1", vedovozi::wire::base64Encode(key.publicKey));
  std::string text = payload1k();
  for (auto _ : state) {
    auto p = client.prepareRaw(client.seal(text));
    vedovozi::backend::SignedHeaders h;
    for (const auto& [k, v] : p.headers) {
      if (k == "X-Dedav-Key-Id") h.keyId = v;
      if (k == "X-Dedav-Client-Pub") h.clientPub = v;
      if (k == "X-Dedav-Timestamp") h.timestamp = v;
      if (k == "X-Dedav-Nonce") h.nonce = v;
      if (k == "X-Dedav-Signature") h.signature = v;
    }
    benchmark::DoNotOptimize(protocol.open(h, p.body, "127.0.0.1", SealedClient::nowSeconds()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealSignOpen1K);

void BM_SealedRoundTripMe(benchmark::State& state) {
  Backend backend;
  SealedClient sealer(backend.server->baseUrl(), backend.server->publicKeyB64());
  std::string token =
      sealer.call("/auth/login", {{"email", "bench@example.com"}, {"password", "bench-password"}})
          .payload["token"];
  httplib::Client http(backend.server->baseUrl());
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto p = sealer.prepare(SealedClient::Json{{"pad", std::string(1000, 'x')}}, token);
    auto res = http.Post("/api/v1/me", p.headers, p.body, "application/json");
    bool sealed = false;
    auto reply = sealer.openBody(res->body, sealed);
    if (!sealed || !reply["ok"].get<bool>()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedRoundTripMe)->UseRealTime();

void BM_PlainEchoPost(benchmark::State& state) {
  httplib::Server echo;
  echo.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  echo.set_tcp_nodelay(true);
  int port = echo.bind_to_any_port("127.0.0.1");
  std::thread t([&] { echo.listen_after_bind(); });
  while (!echo.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client http("127.0.0.1", port);
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);
  // The same size as a sealed 1 KB payload.
  SealedClient sizer("http://127.0.0.1:1",
                     vedovozi::wire::base64Encode(vedovozi::wire::x25519Generate().publicKey));
  std::string body = sizer.seal(payload1k());
  for (auto _ : state) {
    auto res = http.Post("/echo", body, "application/json");
    if (!res || res->body.size() != body.size()) state.SkipWithError("echo failed");
  }
  state.SetItemsProcessed(state.iterations());
  echo.stop();
  t.join();
}
BENCHMARK(BM_PlainEchoPost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
