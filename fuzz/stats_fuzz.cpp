// The core's statistics answer (QueryStatsResponse), decoded by hand from untrusted bytes.
// The totals must never be negative: they are reported to the backend as byte counts.
#include "app/errors.h"
#include "app/services/vpn/usage_stats.h"
#include "fuzz/fuzz_support.h"

using namespace vedovozi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto [up, down] = _parseStatsResponse(
        QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (up < 0 || down < 0) fuzz::fail("a negative byte count");
  } catch (const AppException&) {
    // A malformed answer: the caller keeps its counters and asks again.
  }
  return 0;
}
