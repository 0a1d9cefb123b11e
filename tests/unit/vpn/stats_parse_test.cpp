#include "app/errors.h"
#include "app/services/vpn/stats_channel.h"
#include "app/services/vpn/usage_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace vedovozi {
namespace {

void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string bytesField(int field, const std::string& bytes) {
  std::string out;
  varint(out, (static_cast<uint64_t>(field) << 3) | 2);
  varint(out, bytes.size());
  return out + bytes;
}

std::string valueField(uint64_t value) {
  std::string out;
  varint(out, 2 << 3);
  varint(out, value);
  return out;
}

std::string stat(const std::string& name, uint64_t value) {
  return bytesField(1, bytesField(1, name) + valueField(value));
}

std::pair<qint64, qint64> parse(const std::string& bytes) {
  return _parseStatsResponse(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

using Pair = std::pair<qint64, qint64>;

TEST(StatsParseTest, RequestIsResetWithoutPattern) {
  EXPECT_EQ(_queryStatsRequest(), QByteArray("\x10\x01", 2));
  EXPECT_TRUE(_peekStatsRequest().isEmpty());
}

TEST(StatsParseTest, SumsUplinkAndDownlinkCounters) {
  const std::string response = stat("inbound>>>socks-in>>>traffic>>>uplink", 100) +
                               stat("inbound>>>socks-in>>>traffic>>>downlink", 2000) +
                               stat("inbound>>>http-in>>>traffic>>>downlink", 30);
  EXPECT_EQ(parse(response), Pair(100, 2030));
  EXPECT_EQ(parse(""), Pair(0, 0));
}

TEST(StatsParseTest, EdgeCasesOfTheWireForm) {
  const std::string up = "inbound>>>socks-in>>>traffic>>>uplink";
  const std::string down = "inbound>>>http-in>>>traffic>>>downlink";
  const uint64_t big = 1ull << 40;
  std::string fixed32;
  varint(fixed32, (3 << 3) | 5);
  fixed32 += std::string(4, '\0');
  std::string topVarint;
  varint(topVarint, 2 << 3);
  varint(topVarint, 12345);
  std::string innerUnknown =
      bytesField(1, bytesField(1, up) + bytesField(7, "skip") + std::string("\x18\x05", 2) + valueField(9));
  std::string innerFixed =
      bytesField(1, bytesField(1, up) + valueField(4) + std::string("\x1d\x00\x00\x00\x00", 5));
  std::string truncatedSkip;
  varint(truncatedSkip, (5 << 3) | 2);
  varint(truncatedSkip, 100);
  truncatedSkip += "abc";

  const struct {
    const char* what;
    std::string bytes;
    Pair result;
  } cases[] = {
      {"value before name", bytesField(1, valueField(77) + bytesField(1, up)), {77, 0}},
      {"value of 2^40", stat(up, big), {static_cast<qint64>(big), 0}},
      {"fixed32 at top stops", stat(up, 5) + fixed32 + stat(up, 1000), {5, 0}},
      {"top-level varint field ignored", topVarint + stat(down, 6), {0, 6}},
      {"top-level other length field skipped", bytesField(9, "whatever") + stat(down, 8), {0, 8}},
      {"unknown fields inside a counter", innerUnknown, {9, 0}},
      {"other wire type stops the counter only", innerFixed + stat(down, 3), {4, 3}},
      {"other names ignored",
       stat("outbound>>>proxy>>>traffic>>>uplinkx", 5) + stat("user>>>a>>>traffic>>>uplink", 2),
       {2, 0}},
      {"counter without name", bytesField(1, valueField(50)), {0, 0}},
      {"skipped field past the end ends the parse", stat(down, 11) + truncatedSkip, {0, 11}},
      {"bits past 63 dropped",
       stat(up, 0) +
           bytesField(1, bytesField(1, up) + std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11)),
       {-1, 0}},
      {"sums wrap around",
       stat(up, 0x7fffffffffffffffull) + stat(up, 2),
       {static_cast<qint64>(0x8000000000000001ull), 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.result) << c.what;
}

TEST(StatsParseTest, CountersOfTheApiInboundAreLeftOut) {
  const std::string response =
      stat("inbound>>>api>>>traffic>>>uplink", 420) + stat("inbound>>>api>>>traffic>>>downlink", 910) +
      stat("inbound>>>socks-in>>>traffic>>>uplink", 1) + stat("inbound>>>http-in>>>traffic>>>downlink", 2) +
      stat("outbound>>>api>>>traffic>>>uplink", 4);
  EXPECT_EQ(parse(response), Pair(5, 2));
}

TEST(StatsParseTest, LengthsPastTheEndAreFailures) {
  std::string counterTooLong;
  varint(counterTooLong, (1 << 3) | 2);
  varint(counterTooLong, 50);
  counterTooLong += "short";
  // A counter whose name claims 40 bytes and has 7.
  const std::string nameTooLong = bytesField(1, std::string("\x0a\x28", 2) + "inbound");
  const std::string good = stat("inbound>>>socks-in>>>traffic>>>uplink", 1);
  EXPECT_THROW(parse(good + counterTooLong), AppException);
  EXPECT_THROW(parse(good + nameTooLong), AppException);
}

// gRPC's message framing around the statistics messages: one 5-byte prefix (flag, big-endian length).
TEST(StatsParseTest, GrpcFraming) {
  EXPECT_EQ(_grpcFrame(_queryStatsRequest()), QByteArray("\0\0\0\0\x02\x10\x01", 7));
  EXPECT_EQ(_grpcFrame(QByteArray()), QByteArray(5, '\0'));
  const QByteArray big(300, 'x');
  EXPECT_EQ(_grpcFrame(big).left(5), QByteArray("\0\0\0\x01\x2c", 5));

  const struct {
    const char* what;
    QByteArray body;
    bool ok;
    QByteArray message;
  } cases[] = {
      {"one message", QByteArray("\0\0\0\0\x03" "abc", 8), true, "abc"},
      {"an empty message", QByteArray(5, '\0'), true, ""},
      {"a framed 300 bytes", _grpcFrame(big), true, big},
      {"no body", QByteArray(), false, ""},
      {"a prefix cut short", QByteArray("\0\0\0", 3), false, ""},
      {"a message cut short", QByteArray("\0\0\0\0\x05" "abc", 8), false, ""},
      {"compressed", QByteArray("\x01\0\0\0\x03" "abc", 8), false, ""},
      {"two messages", QByteArray("\0\0\0\0\x01" "a\0\0\0\0\x01" "b", 12), false, ""},
      {"a length of 4 GB", QByteArray("\0\xff\xff\xff\xff", 5), false, ""},
  };
  for (const auto& c : cases) {
    QByteArray message = "untouched";
    QString error;
    EXPECT_EQ(_grpcUnframe(c.body, message, error), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(message, c.message) << c.what;
    } else {
      EXPECT_FALSE(error.isEmpty()) << c.what;
    }
  }
}

TEST(StatsParseTest, HttpStatusesWithoutAGrpcStatus) {
  const std::pair<int, int> cases[] = {{400, 13}, {401, 16}, {403, 7}, {404, 12}, {429, 14},
                                       {502, 14}, {503, 14}, {504, 14}, {500, 2},  {302, 2}};
  for (const auto& [http, code] : cases) EXPECT_EQ(_grpcCodeForHttpStatus(http), code) << http;
}

}  // namespace
}  // namespace vedovozi
