#include "app/services/vpn/vpn_status.h"
#include "app/services/vpn/core_process.h"
#include "app/services/vpn/vpn_service.h"

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

TEST(VpnStatusTest, HumanBytesAtEveryUnitBoundary) {
  const struct {
    qint64 n;
    const char* text;
  } cases[] = {
      {-5, "0 KB"},
      {0, "0 KB"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1050, "1.1 KB"},
      {999949, "999.9 KB"},
      {999999, "1000.0 KB"},
      {1000000, "1.0 MB"},
      {1500000, "1.5 MB"},
      {999999999, "1000.0 MB"},
      {1000000000, "1.00 GB"},
      {1234567890123, "1234.57 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(VpnStatus::humanBytes(c.n), QString::fromUtf8(c.text)) << c.n;
  EXPECT_EQ(VpnStatus::humanSpeed(1500000), QStringLiteral("1.5 MB/s"));
  EXPECT_EQ(VpnStatus::humanSpeed(0), QStringLiteral("0 KB/s"));
}

TEST(VpnStatusTest, PhaseNamesAndInitialStatus) {
  EXPECT_EQ(phaseName(VpnPhase::disconnecting), QStringLiteral("disconnecting"));
  EXPECT_EQ(phaseText(VpnPhase::connected), QStringLiteral("VpnPhase.connected"));
  const VpnStatus s = VpnStatus::initial();
  EXPECT_EQ(s.phase, VpnPhase::disconnected);
  EXPECT_TRUE(s.nodeName.isEmpty());
  EXPECT_EQ(s.elapsed, QStringLiteral("00:00:00"));
  EXPECT_EQ(s.upSpeed + s.downSpeed + s.upTotal + s.downTotal, 0);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_FALSE(s.exitInfo.has_value());
}

TEST(VpnStatusTest, ElapsedIsHoursMinutesSeconds) {
  EXPECT_EQ(VpnStatus::formatElapsed(0), QStringLiteral("00:00:00"));
  EXPECT_EQ(VpnStatus::formatElapsed(3725), QStringLiteral("01:02:05"));
  EXPECT_EQ(VpnStatus::formatElapsed(100 * 3600 + 59), QStringLiteral("100:00:59"));
}

TEST(VpnStatusTest, StatusFromKeepsPhaseAndNodeAndTakesOnlyTheGivenFields) {
  VpnService service;
  VpnStatus now;
  now.phase = VpnPhase::connected;
  now.nodeName = QStringLiteral("Frankfurt 1");
  now.upTotal = 10;
  now.downTotal = 20;
  now.error = QStringLiteral("Node unreachable");
  now.exitInfo = QStringLiteral("203.0.113.7 (Testland) · 12 ms");
  service._update(now);

  EXPECT_EQ(service._statusFrom(), now);
  VpnStatus totals = service._statusFrom(111, 222);
  EXPECT_EQ(totals.phase, VpnPhase::connected);
  EXPECT_EQ(totals.nodeName, QStringLiteral("Frankfurt 1"));
  EXPECT_EQ(totals.upTotal, 111);
  EXPECT_EQ(totals.downTotal, 222);
  EXPECT_EQ(totals.error, now.error);
  EXPECT_EQ(totals.exitInfo, now.exitInfo);
  // An empty error text replaces the current error like any other text.
  const VpnStatus cleared = service._statusFrom(std::nullopt, std::nullopt, QString(), QStringLiteral("x"));
  ASSERT_TRUE(cleared.error.has_value());
  EXPECT_TRUE(cleared.error->isEmpty());
  EXPECT_EQ(cleared.exitInfo, QStringLiteral("x"));
  EXPECT_EQ(cleared.upTotal, 10);
}

TEST(VpnStatusTest, LastLinesKeepsThreeLinesOrJoinsTheLastThree) {
  EXPECT_EQ(Core::lastLines(QStringLiteral("  a\nb\nc \n")), QStringLiteral("a\nb\nc"));
  EXPECT_EQ(Core::lastLines(QStringLiteral("1\n2\n3\n4")), QStringLiteral("2 | 3 | 4"));
  EXPECT_EQ(Core::lastLines(QStringLiteral("1\r\n2\r\n3\r\n4\r\n5\r\n")),
            QStringLiteral("3\r | 4\r | 5"));
  EXPECT_EQ(Core::lastLines(QStringLiteral("   ")), QString());
}

}  // namespace
}  // namespace vedovozi
