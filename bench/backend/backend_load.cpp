// The reference backend under concurrent clients: N threads, each its own sealed client, calling
// "/me" with a signed-in token as fast as the server answers for a fixed time, on loopback.
//
//   bench_backend_load [--clients N] [--seconds S]
//
// Prints lines "figure backend_rps <requests per second>" and "figure backend_p99 <ms>", plus the
// median, and fails (exit 1) when any answer was not a correct sealed reply.
#include "backend/keys.h"
#include "backend/server.h"
#include "tests/support/sealed_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using vedovozi::test::SealedClient;

int main(int argc, char** argv) {
  int clients = 50;
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clients") clients = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seconds") seconds = std::max(1, std::atoi(argv[++i]));
  }
  const fs::path dir = fs::temp_directory_path() / ("backend-load-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string pub = vedovozi::backend::generateServerKey(dir).publicKeyB64();
  vedovozi::backend::ServerOptions options{.dataDir = dir, .printOutbox = false};
  // Every client comes from 127.0.0.1 here, where real clients have addresses of their own: the
  // per-address connection cap would refuse all but 16 of them.
  options.connections.maxConnectionsPerAddress = static_cast<std::size_t>(clients) + 8;
  // Likewise one address (and each client's key) sends far more than one real client's share of
  // the replay cache in its window.
  options.replay.perClientKey = options.replay.perAddress = options.replay.perBlock =
      options.replay.maxEntries;
  auto server = std::make_unique<vedovozi::backend::BackendServer>(options);
  const int port = server->start("127.0.0.1", 0);
  server->store().createUser("load@example.com", "load-password", "Load");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const SealedClient first(base, pub);
  SealedClient::Json body = {{"email", "load@example.com"}, {"password", "load-password"}};
  body.update(SealedClient::device("load-bench"));
  const auto login = first.call("/auth/login", body);
  const std::string token = login.payload.value("token", std::string());
  if (token.empty()) {
    std::fprintf(stderr, "bench_backend_load: sign-in failed (%d %s)\n", login.status, login.body.c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Each client keeps its connection open between requests, as the client's HTTP stack does.
      const SealedClient client(base, pub);
      httplib::Client http(base);
      http.set_keep_alive(true);
      http.set_connection_timeout(5);
      http.set_read_timeout(30);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      while (!stop.load()) {
        const auto p = client.prepare(SealedClient::Json::object(), token);
        const auto a = std::chrono::steady_clock::now();
        auto res = http.Post("/api/v1/me", p.headers, p.body, "application/json; charset=utf-8");
        const auto b = std::chrono::steady_clock::now();
        bool sealed = false;
        const bool good = res && res->status == 200 && client.openBody(res->body, sealed).value("ok", false) && sealed;
        if (!good && failures.fetch_add(1) < 3)
          std::fprintf(stderr, "bench_backend_load: answer %d\n", res ? res->status : 0);
        mine.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server->stop();
  server.reset();
  fs::remove_all(dir);

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return 1;
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::printf("requests %zu in %.1f s by %d clients, %ld failed\n", all.size(), wall, clients, failures.load());
  std::printf("figure backend_rps %.1f req/s\n", all.size() / wall);
  std::printf("figure backend_p50 %.2f ms\n", at(0.50));
  std::printf("figure backend_p99 %.2f ms\n", at(0.99));
  return failures.load() == 0 ? 0 : 1;
}
