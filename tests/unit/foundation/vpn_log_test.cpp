#include "app/services/vpn_log.h"
#include "app/errors.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <thread>

namespace vedovozi {
namespace {

const QRegularExpression kHeader(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ([IWE])/\\[VedovOZI\\] "));

class VpnLogTest : public ::testing::Test {
 protected:
  void SetUp() override { VpnLog::resetForTests(); }
  void TearDown() override { VpnLog::resetForTests(); }

  static QString body(const QString& line) {
    const auto m = kHeader.match(line);
    return m.hasMatch() ? line.mid(m.capturedLength()) : QStringLiteral("<no header>");
  }
};

TEST_F(VpnLogTest, LineCarriesTimeLevelAndTag) {
  VpnLog::log(QStringLiteral("connect: start"));
  VpnLog::warn(QStringLiteral("usage: late"));
  VpnLog::error(QStringLiteral("update check: failed"), QStringLiteral("timeout"));
  const QStringList lines = VpnLog::lines();
  ASSERT_EQ(lines.size(), 4);
  const QString levels = QStringLiteral("IWEE");
  const QStringList bodies = {QStringLiteral("connect: start"), QStringLiteral("usage: late"),
                              QStringLiteral("update check: failed"), QStringLiteral("  -> timeout")};
  for (int i = 0; i < lines.size(); ++i) {
    const auto m = kHeader.match(lines[i]);
    ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
    EXPECT_EQ(m.captured(1), QString(levels[i]));
    EXPECT_EQ(body(lines[i]), bodies[i]);
  }
  // HH:MM:SS.mmm is 12 characters and a 24-hour clock.
  const int hour = lines[0].left(2).toInt();
  EXPECT_GE(hour, 0);
  EXPECT_LE(hour, 23);
}

TEST_F(VpnLogTest, EmptyTextsStoreNothing) {
  VpnLog::log(QString());
  VpnLog::warn(QString());
  EXPECT_TRUE(VpnLog::lines().isEmpty());
  VpnLog::error(QString(), QStringLiteral("boom"));
  const QStringList lines = VpnLog::lines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(body(lines[0]), QStringLiteral("  -> boom"));
}

TEST_F(VpnLogTest, ChunksSplitAtNineHundredCodeUnitsAfterDroppingCarriageReturns) {
  struct Case {
    QString line;
    QList<int> sizes;
  };
  const QString cr900 = QString(450, QLatin1Char('a')) + QLatin1Char('\r') + QString(450, QLatin1Char('b'));
  const Case cases[] = {
      {QStringLiteral("x"), {1}},
      {QString(900, QLatin1Char('x')), {900}},
      {QString(901, QLatin1Char('x')), {900, 1}},
      {QString(1800, QLatin1Char('x')), {900, 900}},
      {QString(1801, QLatin1Char('x')), {900, 900, 1}},
      {cr900, {900}},  // 901 characters before the carriage return is removed
      // Counted in UTF-16 code units: 450 characters outside the BMP are 900 units.
      {QString::fromUtf8("\xF0\x9F\x94\x91").repeated(450) + QLatin1Char('z'), {900, 1}},
  };
  for (const Case& c : cases) {
    const QStringList pieces = VpnLog::_chunks(c.line);
    QList<int> sizes;
    for (const QString& p : pieces) sizes.append(static_cast<int>(p.size()));
    EXPECT_EQ(sizes, c.sizes) << "line of " << c.line.size();
    QString joined = pieces.join(QString());
    EXPECT_EQ(joined, QString(c.line).remove(QLatin1Char('\r')));
  }
}

TEST_F(VpnLogTest, LongMessageIsStoredAsSeveralLinesWithOneHeader) {
  QString message;
  for (int i = 0; i < 2000; ++i) message.append(QLatin1Char('a' + i % 26));
  VpnLog::log(message);
  const QStringList lines = VpnLog::lines();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0].size(), 900);
  EXPECT_EQ(lines[1].size(), 900);
  EXPECT_TRUE(kHeader.match(lines[0]).hasMatch());
  EXPECT_FALSE(kHeader.match(lines[1]).hasMatch());
  EXPECT_FALSE(kHeader.match(lines[2]).hasMatch());
  EXPECT_EQ(body(lines[0]) + lines[1] + lines[2], message);
}

TEST_F(VpnLogTest, CarriageReturnsAreRemovedAndLineFeedsKept) {
  VpnLog::log(QStringLiteral("self-check: first\r\nsecond\rthird"));
  const QStringList lines = VpnLog::lines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(body(lines[0]), QStringLiteral("self-check: first\nsecondthird"));
}

TEST_F(VpnLogTest, KeepsTheNewestEightHundredLines) {
  for (int i = 1; i <= 801; ++i) VpnLog::log(QStringLiteral("m%1").arg(i));
  QStringList lines = VpnLog::lines();
  ASSERT_EQ(lines.size(), 800);
  EXPECT_EQ(body(lines.first()), QStringLiteral("m2"));
  EXPECT_EQ(body(lines.last()), QStringLiteral("m801"));

  // A message of several pieces trims after each piece, so the bound holds throughout.
  VpnLog::log(QString(2000, QLatin1Char('z')));
  lines = VpnLog::lines();
  ASSERT_EQ(lines.size(), 800);
  EXPECT_EQ(body(lines.first()), QStringLiteral("m5"));
  EXPECT_EQ(lines.last(), QString(2000 + 26 - 1800, QLatin1Char('z')));
}

TEST_F(VpnLogTest, DumpGivesTheNewestHundredFiftyJoinedByLineFeeds) {
  EXPECT_EQ(VpnLog::dump(), QString());
  for (int i = 1; i <= 10; ++i) VpnLog::log(QStringLiteral("m%1").arg(i));
  EXPECT_EQ(VpnLog::dump(), VpnLog::lines().join(QLatin1Char('\n')));
  EXPECT_FALSE(VpnLog::dump().endsWith(QLatin1Char('\n')));

  for (int i = 11; i <= 800; ++i) VpnLog::log(QStringLiteral("m%1").arg(i));
  const QStringList dumped = VpnLog::dump().split(QLatin1Char('\n'));
  ASSERT_EQ(dumped.size(), 150);
  EXPECT_EQ(body(dumped.first()), QStringLiteral("m651"));
  EXPECT_EQ(body(dumped.last()), QStringLiteral("m800"));
  EXPECT_EQ(VpnLog::lines().size(), 800);  // dump reads, it does not consume
}

TEST_F(VpnLogTest, ErrorWritesAtMostEightNonBlankStackLinesUntrimmed) {
  QStringList stack;
  for (int i = 0; i < 20; ++i) stack.append(QStringLiteral("#%1 frame").arg(i));
  stack[2] = QStringLiteral("   ");
  stack[5] = QString();
  stack[1] = QStringLiteral("\tat indented  ");
  VpnLog::error(QStringLiteral("connect: failed"), AppException(QStringLiteral("no core")), stack.join('\n'));
  const QStringList lines = VpnLog::lines();
  QStringList bodies;
  for (const QString& l : lines) bodies.append(body(l));
  const QStringList expected = {QStringLiteral("connect: failed"), QStringLiteral("  -> Exception: no core"),
                                QStringLiteral("  #0 frame"),      QStringLiteral("  \tat indented  "),
                                QStringLiteral("  #3 frame"),      QStringLiteral("  #4 frame"),
                                QStringLiteral("  #6 frame"),      QStringLiteral("  #7 frame")};
  EXPECT_EQ(bodies, expected);
  for (const QString& l : lines) EXPECT_EQ(kHeader.match(l).captured(1), QStringLiteral("E"));
}

TEST_F(VpnLogTest, DumpIsConsistentWhileAnotherThreadWrites) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      VpnLog::log(QStringLiteral("usage: tick %1").arg(i));
      if (i % 100 == 0) VpnLog::log(QString(1000, QLatin1Char('y')));
    }
    done = true;
  });
  int dumps = 0;
  while (!done || dumps == 0) {
    const QString text = VpnLog::dump();
    ++dumps;
    if (text.isEmpty()) continue;
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_LE(lines.size(), 150);
    for (const QString& l : lines) {
      ASSERT_LE(l.size(), 900);
      // Either a whole line or the 126-character rest of a long one.
      ASSERT_TRUE(kHeader.match(l).hasMatch() || l == QString(126, QLatin1Char('y'))) << l.toStdString();
    }
    ASSERT_LE(VpnLog::lines().size(), 800);
  }
  writer.join();
  EXPECT_EQ(VpnLog::lines().size(), 800);
  EXPECT_EQ(body(VpnLog::lines().last()), QStringLiteral("usage: tick 19999"));
}

}  // namespace
}  // namespace vedovozi
