// Standing load check: 200 clients, each on its own loopback address (fifty per /24) with its own
// key, make 50 sealed requests each (sign-in, device registration, then account overviews and usage
// reports) against one server with its default limits. Every answer must be right and the usage totals
// exact. Requests per second and latency percentiles are printed, not asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/server.h"
#include "backend/store.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"

namespace vedovozi::test {
namespace {

using Json = SealedClient::Json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 200;
constexpr int kRequestsEach = 50;

std::string emailOf(int i) {
  return "load" + std::to_string(i) + "@example.com";
}

TEST(BackendLoadTest, TwoHundredClientsFiftySealedRequestsEach) {
  BackendFixture fx(BackendOptions{.seedDemo = true, .recordRequests = false});
  {
    // Accounts are made in parallel: each costs a password hash.
    std::vector<std::thread> makers;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t)
      makers.emplace_back([&] {
        for (int i = next++; i < kClients; i = next++) fx.createUser(emailOf(i), "load-password", "Load");
      });
    for (auto& t : makers) t.join();
    for (int i = 0; i < kClients; ++i) fx.activateSubscription(emailOf(i), "premium", "monthly");
  }

  std::mutex mutex;
  std::vector<double> latenciesMs, signInMs, steadyMs;  // all; sign-ins; overviews and reports
  latenciesMs.reserve(kClients * kRequestsEach);
  std::vector<std::string> failures;
  std::vector<std::int64_t> expectedTotal(kClients, 0);

  auto runClient = [&](int i) {
    SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
    // Fifty clients per /24: the per-block connection cap is for one network, not the internet.
    client.setSourceAddress("127.0." + std::to_string(1 + i / 50) + "." + std::to_string(1 + i % 50));
    std::vector<double> mine;
    std::vector<std::string> wrong;
    auto timed = [&](const std::string& path, const Json& body, const std::string& token) {
      auto start = Clock::now();
      auto r = client.call(path, body, token);
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (r.status != 200 || !r.sealed || !r.ok())
        wrong.push_back(emailOf(i) + " " + path + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
      return r;
    };
    const std::string device = "load-pc-" + std::to_string(i);
    Json signIn = {{"email", emailOf(i)}, {"password", "load-password"}};
    signIn.update(SealedClient::device(device));
    auto login = timed("/auth/login", signIn, "");
    std::string token = login.payload.value("token", "");
    if (login.payload["user"].value("email", "") != emailOf(i)) wrong.push_back(emailOf(i) + ": sign-in as someone else");
    timed("/devices/register", SealedClient::device(device), token);
    std::int64_t total = 0;
    for (int k = 2; k < kRequestsEach; ++k) {
      if (k % 2 == 0) {
        auto me = timed("/me", Json::object(), token);
        if (me.ok() && (me.payload["user"].value("email", "") != emailOf(i) ||
                        me.payload["data_usage"].value("used_bytes", std::int64_t{-1}) != total))
          wrong.push_back(emailOf(i) + " /me: " + me.payload.dump().substr(0, 200));
      } else {
        std::int64_t up = i + 1, down = 1000 * (k + 1);
        Json report = {{"bytes_up", up}, {"bytes_down", down}};
        report.update(SealedClient::device(device));
        auto r = timed("/usage/report", report, token);
        total += up + down;
        if (r.ok() && r.payload.value("used_bytes", std::int64_t{-1}) != total)
          wrong.push_back(emailOf(i) + " /usage/report: " + r.payload.dump());
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    latenciesMs.insert(latenciesMs.end(), mine.begin(), mine.end());
    signInMs.push_back(mine.front());
    steadyMs.insert(steadyMs.end(), mine.begin() + 2, mine.end());
    failures.insert(failures.end(), wrong.begin(), wrong.end());
    expectedTotal[static_cast<std::size_t>(i)] = total;
  };

  auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(runClient, i);
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  for (std::size_t f = 0; f < std::min<std::size_t>(failures.size(), 10); ++f) ADD_FAILURE() << failures[f];
  EXPECT_EQ(failures.size(), 0u);
  ASSERT_EQ(latenciesMs.size(), static_cast<std::size_t>(kClients * kRequestsEach));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(fx.accountUsage(emailOf(i)).total(), expectedTotal[static_cast<std::size_t>(i)]) << emailOf(i);
    EXPECT_EQ(fx.deviceUsage(emailOf(i), "load-pc-" + std::to_string(i)).total(),
              expectedTotal[static_cast<std::size_t>(i)]);
  }

  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("backend load: %d clients x %d sealed requests in %.2f s: %.0f requests/s\n", kClients,
              kRequestsEach, seconds, static_cast<double>(latenciesMs.size()) / seconds);
  std::printf("  all requests:        p50 %.1f ms, p99 %.1f ms\n", at(latenciesMs, 0.5), at(latenciesMs, 0.99));
  // 200 sign-ins at once queue behind each other's password hashing (scrypt, 16 MB each).
  std::printf("  sign-ins:            p50 %.1f ms, p99 %.1f ms\n", at(signInMs, 0.5), at(signInMs, 0.99));
  std::printf("  overviews, reports:  p50 %.1f ms, p99 %.1f ms\n", at(steadyMs, 0.5), at(steadyMs, 0.99));
}

}  // namespace
}  // namespace vedovozi::test
