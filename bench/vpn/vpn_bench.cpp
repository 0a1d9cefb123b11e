// VPN engine timings.
//   connect:    VpnService::connect with the fake core and the production 900 ms start-up wait. The
//               manual time is the connect's own work: the total less the wait as it really lasted
//               (the engine measures it); the counters give the total, the wait and each step (reg
//               calls, the crash record's preference writes, the device registration), timed by
//               wrappers around the engine's process runner, preferences and backend. Steps taken
//               while the core starts (the reg query, the crash record) overlap the wait and add
//               nothing to the total; the two reg add calls run at once, so their times overlap.
//   disconnect: the whole tear-down (final statistics read, report, proxy restore, kill, file).
//   parse:      _parseStatsResponse on a response of 20 counters.
// Runs in a private sandbox (fake reg on PATH, private HOME and TMPDIR), like the tests, and holds
// the machine-wide core-ports lock (it waits while a test run or another benchmark has the ports).
// A failed step ends its benchmark with the error; the program then exits with status 1.
#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/vpn/usage_stats.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/core_ports_lock.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;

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

// Milliseconds spent per step in the current connect.
struct Steps {
  std::map<std::string, double> ms;
  void add(const std::string& step, const QElapsedTimer& t) {
    ms[step] += static_cast<double>(t.nsecsElapsed()) / 1e6;
  }
};

// "reg query", "reg add ProxyEnable", ...: the program, its verb and the value it names.
std::string stepOf(const QString& program, const QStringList& arguments) {
  std::string step = program.toStdString();
  if (!arguments.isEmpty()) step += " " + arguments.front().toStdString();
  const qsizetype v = arguments.indexOf(QStringLiteral("/v"));
  if (v >= 0 && v + 1 < arguments.size()) step += " " + arguments[v + 1].toStdString();
  return step;
}

class TimedRunner : public ProcessRunner {
 public:
  TimedRunner(std::shared_ptr<ProcessRunner> inner, Steps& steps) : _inner(std::move(inner)), _steps(steps) {}
  QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int timeoutMs) override {
    QElapsedTimer t;
    t.start();
    ProcessResult r = co_await _inner->run(program, arguments, timeoutMs);
    _steps.add(stepOf(program, arguments), t);
    co_return r;
  }

 private:
  std::shared_ptr<ProcessRunner> _inner;
  Steps& _steps;
};

// Times the writes (each is flushed to disk before it returns); reads go straight through.
class TimedPreferences : public Preferences {
 public:
  TimedPreferences(std::shared_ptr<Preferences> inner, Steps& steps)
      : _inner(std::move(inner)), _steps(steps) {}
  std::optional<QString> getString(const QString& key) const override { return _inner->getString(key); }
  std::optional<bool> getBool(const QString& key) const override { return _inner->getBool(key); }
  std::optional<qint64> getInt(const QString& key) const override { return _inner->getInt(key); }
  bool contains(const QString& key) const override { return _inner->contains(key); }
  void setString(const QString& key, const QString& value) override {
    timed("write", key, [&] { _inner->setString(key, value); });
  }
  void setBool(const QString& key, bool value) override {
    timed("write", key, [&] { _inner->setBool(key, value); });
  }
  void setInt(const QString& key, qint64 value) override {
    timed("write", key, [&] { _inner->setInt(key, value); });
  }
  void remove(const QString& key) override {
    timed("remove", key, [&] { _inner->remove(key); });
  }

 private:
  template <typename F>
  void timed(const char* what, const QString& key, F&& f) {
    QElapsedTimer t;
    t.start();
    f();
    _steps.add(std::string("preference ") + what + " " + key.toStdString(), t);
  }
  std::shared_ptr<Preferences> _inner;
  Steps& _steps;
};

class TimedBackend : public VpnBackend {
 public:
  TimedBackend(std::shared_ptr<VpnBackend> inner, Steps& steps) : _inner(std::move(inner)), _steps(steps) {}
  QCoro::Task<void> registerDevice() override {
    QElapsedTimer t;
    t.start();
    co_await _inner->registerDevice();
    _steps.add("device registration", t);
  }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override { co_await _inner->reportUsage(up, down); }
  QString account() const override { return _inner->account(); }

 private:
  std::shared_ptr<VpnBackend> _inner;
  Steps& _steps;
};

struct Engine {
  vpntest::Rig rig = vpntest::makeRig(SystemProxyKind::reg);
  vpntest::CoreEnv env;
  Steps steps;
  std::unique_ptr<VpnService> service;
  Engine() {
    rig.options.startupWait = 900ms;  // the production value
    rig.options.probeWait = 1200ms;
    rig.options.processRunner = std::make_shared<TimedRunner>(ProcessRunner::system(), steps);
    rig.options.preferences = std::make_shared<TimedPreferences>(rig.options.preferences, steps);
    rig.options.backend = std::make_shared<TimedBackend>(rig.options.backend, steps);
    service = std::make_unique<VpnService>(rig.options);
    vpntest::setRegistry(vpntest::userRegistry(vpntest::UserProxy::enabledCorp));
  }
};

// "reg add ProxyEnable" -> "step_reg_add_ProxyEnable_ms"
std::string counterName(const std::string& step) {
  std::string out = "step_";
  for (char ch : step) out += (ch == ' ' || ch == '/') ? '_' : ch;
  return out + "_ms";
}

void settle(std::chrono::milliseconds ms) {
  test::waitUntil([] { return false; }, ms);
}

void BM_Connect(benchmark::State& state) {
  Engine e;
  std::map<std::string, double> stepTotals;
  double totalMs = 0, waitMs = 0, ownMs = 0;
  int n = 0;
  for (auto _ : state) {
    VpnLog::resetForTests();
    e.steps.ms.clear();
    QElapsedTimer t;
    t.start();
    if (!guarded(state, "connect", [&] { test::await(e.service->connect(vpntest::testNode())); })) break;
    const double total = static_cast<double>(t.nsecsElapsed()) / 1e6;
    const double wait = static_cast<double>(e.service->inspect().startupWait.count()) / 1e6;
    state.SetIterationTime((total - wait) / 1000.0);
    state.PauseTiming();
    ++n;
    totalMs += total;
    waitMs += wait;
    ownMs += total - wait;
    for (const auto& [step, ms] : e.steps.ms) stepTotals[step] += ms;
    test::await(e.service->disconnect());
    settle(150ms);  // lets the killed core's ports close
    state.ResumeTiming();
  }
  if (n == 0) return;
  state.counters["total_ms"] = totalMs / n;
  state.counters["wait_ms"] = waitMs / n;
  state.counters["own_work_ms"] = ownMs / n;
  for (const auto& [step, ms] : stepTotals) state.counters[counterName(step)] = ms / n;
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
