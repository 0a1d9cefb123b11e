// Normal requests while the backend is under each hostile load of the security rounds, on loopback:
// one signed-in client on its own address calls "/me" every 10 ms while the attack runs, and its
// latencies are printed per attack (no attack first, for comparison).
//
//   bench_backend_attacks [--seconds S]
//
// Prints "figure attack_<name>_p99 <ms>" lines, plus the median and the failed normal requests.
#include "backend/keys.h"
#include "backend/server.h"
#include "tests/support/sealed_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vedovozi::test::SealedClient;
using Clock = std::chrono::steady_clock;

namespace {

int connectFrom(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
}

// Raw sockets from many addresses that keep sending `line` every `every`, reconnecting when closed.
void socketsAttack(int port, const std::vector<std::string>& from, int perAddress, const std::string& line,
                   std::chrono::milliseconds every, const std::atomic<bool>& stop) {
  std::vector<std::pair<int, std::string>> socks;
  for (const auto& a : from)
    for (int i = 0; i < perAddress; ++i) socks.emplace_back(-1, a);
  while (!stop.load()) {
    for (auto& [fd, a] : socks) {
      if (stop.load()) break;
      if (fd < 0) {
        fd = connectFrom(port, a);
        if (fd >= 0) sendAll(fd, "POST /api/v1/handshake HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        continue;
      }
      char buf[512];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      if (!sendAll(fd, line)) {
        ::close(fd);
        fd = -1;
      }
    }
    std::this_thread::sleep_for(every);
  }
  for (auto& [fd, a] : socks)
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> addresses(int blocks, int perBlock, int firstBlock) {
  std::vector<std::string> out;
  for (int b = 0; b < blocks; ++b)
    for (int h = 1; h <= perBlock; ++h)
      out.push_back("127." + std::to_string(1 + (firstBlock + b) / 250) + "." +
                    std::to_string((firstBlock + b) % 250) + "." + std::to_string(h));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 8;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::max(2, std::atoi(argv[++i]));
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const fs::path dir = fs::temp_directory_path() / ("backend-attacks-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string pub = vedovozi::backend::generateServerKey(dir).publicKeyB64();
  vedovozi::backend::ServerOptions options{.dataDir = dir, .printOutbox = false};
  auto server = std::make_unique<vedovozi::backend::BackendServer>(options);
  const int port = server->start("127.0.0.1", 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  server->store().createUser("normal@example.com", "normal-password", "Normal");
  for (int i = 0; i < 50; ++i)
    server->store().createUser("target" + std::to_string(i) + "@example.com", "target-password", "T");

  SealedClient normal(base, pub);
  normal.setSourceAddress("127.0.250.1");
  SealedClient::Json body = {{"email", "normal@example.com"}, {"password", "normal-password"}};
  body.update(SealedClient::device("normal-pc"));
  const std::string token = normal.call("/auth/login", body).payload.value("token", std::string());
  if (token.empty()) {
    std::fprintf(stderr, "bench_backend_attacks: sign-in failed\n");
    return 1;
  }

  struct Attack {
    const char* name;
    std::function<void(const std::atomic<bool>&)> run;  // until stop
    int threads;
  };
  std::atomic<long> attempts{0};
  const std::vector<Attack> attacks = {
      {"none",
       [](const std::atomic<bool>& stop) {
         while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
       },
       1},
      // Signed requests with a throwaway key each, from one address (8 at a time).
      {"replay_flood",
       [&](const std::atomic<bool>& stop) {
         while (!stop.load()) {
           SealedClient c(base, pub);
           c.setSourceAddress("127.0.3.7");
           c.call("/handshake");
           ++attempts;
         }
       },
       8},
      // Heads that never end, from 32 addresses: a header line each per millisecond.
      {"endless_heads",
       [&](const std::atomic<bool>& stop) {
         socketsAttack(port, addresses(32, 1, 10), 16, "X-Pad: 1\r\n", std::chrono::milliseconds(1), stop);
       },
       1},
      // 1,280 slow connections from 80 addresses in 80 blocks, a header line a second.
      {"slow_connections",
       [&](const std::atomic<bool>& stop) {
         socketsAttack(port, addresses(80, 1, 50), 16, "X-Slow: 1\r\n", std::chrono::milliseconds(1000),
                       stop);
       },
       1},
      // Wrong passwords over many accounts from rotating addresses (spraying and locking).
      {"password_spraying",
       [&](const std::atomic<bool>& stop) {
         thread_local int n = 0;
         while (!stop.load()) {
           SealedClient c(base, pub);
           c.setSourceAddress(addresses(200, 1, 140)[static_cast<std::size_t>(n++ % 200)]);
           c.call("/auth/login",
                  {{"email", "target" + std::to_string(n % 50) + "@example.com"}, {"password", "guess"}});
           ++attempts;
         }
       },
       4},
  };

  for (const Attack& attack : attacks) {
    std::atomic<bool> stop{false};
    attempts = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < attack.threads; ++t) workers.emplace_back([&] { attack.run(stop); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A client's pace rather than a flood of its own (which its share of the replay cache would
    // rightly stop): a request every 10 ms, from a fresh key per attack, as a restarted client.
    SealedClient client(base, pub);
    client.setSourceAddress("127.0.250.1");
    std::vector<double> ms;
    long failed = 0;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      const auto a = Clock::now();
      auto r = client.call("/me", SealedClient::Json::object(), token);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      if (!r.ok() || !r.sealed) ++failed;
      std::this_thread::sleep_until(a + std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& w : workers) w.join();
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("figure attack_%s_p99 %.1f\n", attack.name, at(0.99));
    std::printf(
        "  %s: %zu normal requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %ld failed; %ld attack requests\n",
        attack.name, ms.size(), at(0.5), at(0.99), ms.back(), failed, attempts.load());
    std::fflush(stdout);
    // Let the server shed the attack's connections before the next one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  server->stop();
  server.reset();
  fs::remove_all(dir);
  return 0;
}
