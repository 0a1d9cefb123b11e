// VPN engine timings.
//   connect:    VpnService::connect with the fake core, the production 900 ms start-up wait taken off
//               (what the engine itself adds: reg calls, the file, spawning, the channel, registration).
//   disconnect: the whole tear-down (final statistics read, report, proxy restore, kill, file).
//   parse:      _parseStatsResponse on a response of 20 counters.
// Runs in a private sandbox (fake reg on PATH, private HOME and TMPDIR), like the tests, and holds
// the machine-wide core-ports lock (it waits while a test run or another benchmark has the ports).
// A failed step ends its benchmark with the error; the program then exits with status 1.
#include "app/platform/preferences.h"
#include "app/services/vpn/usage_stats.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/errors.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/core_ports_lock.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <string>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;

constexpr double kStartupWaitMs = 900.0;

bool gFailed = false;

// Ends the benchmark with the error instead of letting it escape; false when `step` failed.
template <typename F>
bool guarded(benchmark::State& state, const char* what, F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    gFailed = true;
    const std::string text = errorText(e).toStdString();
    std::fprintf(stderr, "bench_vpn: %s failed: %s\n", what, text.c_str());
    state.SkipWithError(text.c_str());
  } catch (...) {
    gFailed = true;
    state.SkipWithError("unknown failure");
  }
  return false;
}

struct Engine {
  vpntest::Rig rig = vpntest::makeRig(SystemProxyKind::reg);
  vpntest::CoreEnv env;
  std::unique_ptr<VpnService> service;
  Engine() {
    rig.options.startupWait = 900ms;  // the production value, subtracted below
    rig.options.probeWait = 1200ms;
    service = std::make_unique<VpnService>(rig.options);
    vpntest::setRegistry(vpntest::userRegistry(vpntest::UserProxy::enabledCorp));
  }
};

void settle(std::chrono::milliseconds ms) {
  test::waitUntil([] { return false; }, ms);
}

void BM_Connect(benchmark::State& state) {
  Engine e;
  for (auto _ : state) {
    VpnLog::resetForTests();
    QElapsedTimer t;
    t.start();
    if (!guarded(state, "connect", [&] { test::await(e.service->connect(vpntest::testNode())); })) break;
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6 - kStartupWaitMs;
    state.SetIterationTime(ms / 1000.0);
    state.PauseTiming();
    test::await(e.service->disconnect());
    settle(150ms);  // lets the killed core's ports close
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Connect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_Disconnect(benchmark::State& state) {
  Engine e;
  for (auto _ : state) {
    state.PauseTiming();
    if (!guarded(state, "connect", [&] { test::await(e.service->connect(vpntest::testNode())); })) break;
    settle(50ms);
    state.ResumeTiming();
    QElapsedTimer t;
    t.start();
    test::await(e.service->disconnect());
    state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    state.PauseTiming();
    settle(150ms);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Disconnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string twentyCounters() {
  std::string out;
  const char* tags[] = {"socks-in", "http-in", "api", "user-a", "user-b"};
  int n = 0;
  for (const char* tag : tags) {
    for (const char* dir : {"uplink", "downlink"}) {
      for (const char* kind : {"inbound", "outbound"}) {
        if (n++ >= 20) break;
        std::string name = std::string(kind) + ">>>" + tag + ">>>traffic>>>" + dir;
        std::string stat;
        stat.push_back(0x0a);
        varint(stat, name.size());
        stat += name;
        stat.push_back(0x10);
        varint(stat, 123456789ull * static_cast<uint64_t>(n));
        out.push_back(0x0a);
        varint(out, stat.size());
        out += stat;
      }
    }
  }
  return out;
}

void BM_ParseStats20(benchmark::State& state) {
  const std::string bytes = twentyCounters();
  for (auto _ : state) {
    auto r = _parseStatsResponse(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["responses/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseStats20);

}  // namespace
}  // namespace vedovozi

int main(int argc, char** argv) {
  try {
    vedovozi::test::lockCorePorts();
    vedovozi::test::isolateProcess();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_vpn: %s\n", e.what());
    return 1;
  }
  if (vedovozi::gFailed) {
    std::fprintf(stderr, "bench_vpn: a benchmark failed (see above)\n");
    return 1;
  }
  return 0;
}
