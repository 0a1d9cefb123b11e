#include "app/services/vpn/usage_stats.h"

#include "app/errors.h"

#include <cstdint>
#include <string_view>

namespace vedovozi {

namespace {

constexpr std::string_view kApiCounterPrefix = "inbound>>>api>>>";

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  bool atEnd() const { return p >= end; }
  qsizetype left() const { return end - p; }

  // Protobuf varint; bits beyond bit 63 are dropped. False when the bytes end inside it.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; p < end; shift += 7) {
      const unsigned char b = *p++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

[[noreturn]] void malformed(const char* what) {
  throw AppException(
      QStringLiteral("Malformed statistics response: %1 runs past the end").arg(QLatin1String(what)));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

QByteArray _queryStatsRequest() {
  return QByteArray("\x10\x01", 2);
}

QByteArray _peekStatsRequest() {
  return QByteArray();
}

std::pair<qint64, qint64> _parseStatsResponse(QByteArrayView bytes) {
  uint64_t up = 0;
  uint64_t down = 0;
  Reader top{reinterpret_cast<const unsigned char*>(bytes.data()),
             reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
  while (!top.atEnd()) {
    uint64_t tag = 0;
    if (!top.varint(tag)) break;
    const uint64_t field = tag >> 3;
    const unsigned wire = static_cast<unsigned>(tag & 7);
    if (wire == 0) {
      uint64_t ignored;
      if (!top.varint(ignored)) break;
      continue;
    }
    if (wire != 2) break;
    uint64_t len = 0;
    if (!top.varint(len)) {
      if (field == 1) malformed("a counter");
      break;
    }
    if (len > static_cast<uint64_t>(top.left())) {
      if (field == 1) malformed("a counter");
      break;  // a skipped field running past the end ends the parse
    }
    Reader stat{top.p, top.p + len};
    top.p += len;
    if (field != 1) continue;

    std::string_view name;
    uint64_t value = 0;
    while (!stat.atEnd()) {
      uint64_t t = 0;
      if (!stat.varint(t)) break;
      const uint64_t f = t >> 3;
      const unsigned w = static_cast<unsigned>(t & 7);
      if (w == 0) {
        uint64_t v = 0;
        if (!stat.varint(v)) break;
        if (f == 2) value = v;
      } else if (w == 2) {
        uint64_t l = 0;
        const bool ok = stat.varint(l);
        if (!ok || l > static_cast<uint64_t>(stat.left())) {
          if (f == 1) malformed("a counter name");
          break;
        }
        if (f == 1) name = std::string_view(reinterpret_cast<const char*>(stat.p), static_cast<size_t>(l));
        stat.p += l;
      } else {
        break;
      }
    }
    // The api inbound carries only the client's own statistics calls, never the user's traffic.
    if (name.substr(0, kApiCounterPrefix.size()) == kApiCounterPrefix) continue;
    if (endsWith(name, "uplink")) {
      up += value;
    } else if (endsWith(name, "downlink")) {
      down += value;
    }
  }
  return {static_cast<qint64>(up), static_cast<qint64>(down)};
}

}  // namespace vedovozi
