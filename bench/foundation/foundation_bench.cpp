// Cost of the always-on log and of protecting a secret.
//   foundation_bench [--benchmark_filter=...]
#include "app/platform/data_protection.h"
#include "app/services/vpn_log.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

namespace vedovozi {
namespace {

void fillLog() {
  VpnLog::resetForTests();
  for (int i = 0; i < VpnLog::kMaxLines; ++i) VpnLog::log(QStringLiteral("usage: warm-up %1").arg(i));
}

// Appending to a full log (every append trims the oldest line).
void BM_LogAppendFull(benchmark::State& state) {
  fillLog();
  const QString text = QStringLiteral("connect: node de-1 via 127.0.0.1:10809");
  for (auto _ : state) VpnLog::log(text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAppendFull);

// A message of 2,000 characters: three stored pieces.
void BM_LogAppendLong(benchmark::State& state) {
  fillLog();
  const QString text(2000, QLatin1Char('x'));
  for (auto _ : state) VpnLog::log(text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAppendLong);

void BM_LogDump(benchmark::State& state) {
  fillLog();
  for (auto _ : state) benchmark::DoNotOptimize(VpnLog::dump());
}
BENCHMARK(BM_LogDump);

void BM_ProtectRoundTrip(benchmark::State& state) {
  QTemporaryDir dir;
  KeyFileDataProtection dp(dir.path() + QStringLiteral("/user-data.key"));
  const QByteArray secret(static_cast<qsizetype>(state.range(0)), 's');
  for (auto _ : state) benchmark::DoNotOptimize(dp.unprotect(dp.protect(secret)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProtectRoundTrip)->Arg(32)->Arg(1024);

}  // namespace
}  // namespace vedovozi

BENCHMARK_MAIN();
