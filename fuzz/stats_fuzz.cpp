// The core's statistics answer (QueryStatsResponse), decoded by hand from untrusted bytes: it must
// end in totals or a malformed-answer error, never read past the buffer. (The totals wrap around in
// 64 bits by design, so a negative one is not a fault here.)
#include "app/errors.h"
#include "app/services/vpn/usage_stats.h"
#include "fuzz/fuzz_support.h"

using namespace vedovozi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    _parseStatsResponse(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  } catch (const AppException&) {
    // A malformed answer: the caller keeps its counters and asks again.
  }
  return 0;
}
