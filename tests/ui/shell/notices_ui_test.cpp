// The notices area as the user sees it: notices asked for while another shows are not lost, the
// newer one takes over after a short minimum, the same notice asked for twice shows once, and a
// notice withdrawn (no longer true) leaves the queue or goes at once.
// The window polls the bubble's text and records every stretch of time each text was visible.
#include "app/shell/qml_module.h"
#include "app/shell/shell.h"
#include "tests/support/client_look.h"
#include "tests/support/test_env.h"

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

struct Ask {
  int atMs;
  const char* text;
  int durationMs;
  bool withdraw = false;  // takes the text back instead of asking for it
};

struct Seen {
  QString text;
  qint64 from = 0;
  qint64 to = 0;
};

struct Case {
  const char* name;
  std::vector<Ask> asks;
  int watchMs;
  // The texts in the order they were seen; each at least `minimumMs` (or its own duration, if
  // shorter and nothing followed).
  QStringList expected;
  // The last one's visible time, at least.
  int lastAtLeastMs;
  // Seen by then (measured from the start), at the latest.
  std::vector<std::pair<const char*, int>> shownBy;
  // The last one's visible time, at most (0: no bound).
  int lastAtMostMs = 0;
};

class NoticesUiTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { test::useClientLook(); }

  void SetUp() override {
    Shell::instance().resetForTests();
    registerQmlModule(&engine);
    window.resize(600, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/VedovOZI/NoticesArea.qml")));
    area = qobject_cast<QQuickItem*>(component.create());
    ASSERT_NE(area, nullptr) << component.errorString().toStdString();
    area->setParentItem(window.contentItem());
    area->setWidth(window.width());
    label = area->findChild<QQuickItem*>(QStringLiteral("noticeText"));
    bubble = area->findChild<QQuickItem*>(QStringLiteral("noticeBubble"));
    ASSERT_TRUE(label && bubble);
  }
  void TearDown() override { delete area; }

  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* area = nullptr;
  QQuickItem* label = nullptr;
  QQuickItem* bubble = nullptr;
};

TEST_P(NoticesUiTest, EveryNoticeIsSeen) {
  const Case& c = GetParam();
  std::vector<Seen> seen;
  QElapsedTimer clock;
  clock.start();
  size_t next = 0;
  while (clock.elapsed() < c.watchMs) {
    while (next < c.asks.size() && clock.elapsed() >= c.asks[next].atMs) {
      if (c.asks[next].withdraw)
        Shell::instance().notices()->withdraw(QString::fromUtf8(c.asks[next].text));
      else
        Shell::instance().notices()->show(QString::fromUtf8(c.asks[next].text), QString(),
                                          c.asks[next].durationMs);
      ++next;
    }
    QTest::qWait(10);
    const qint64 now = clock.elapsed();
    const QString text = bubble->isVisible() ? label->property("text").toString() : QString();
    if (!seen.empty() && seen.back().text == text)
      seen.back().to = now;
    else
      seen.push_back({text, now, now});
  }
  QStringList texts;
  for (const Seen& s : seen)
    if (!s.text.isEmpty()) texts << s.text;
  EXPECT_EQ(texts.join(QStringLiteral(" | ")).toStdString(),
            c.expected.join(QStringLiteral(" | ")).toStdString());
  const int minimum = area->property("minimumMs").toInt();
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    if (!seen[i].text.isEmpty() && !seen[i + 1].text.isEmpty()) {
      EXPECT_GE(seen[i].to - seen[i].from, minimum - 100) << seen[i].text.toStdString() << " was cut short";
    }
  }
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (!it->text.isEmpty()) {
      EXPECT_GE(it->to - it->from, c.lastAtLeastMs - 100) << it->text.toStdString();
      if (c.lastAtMostMs > 0) {
        EXPECT_LE(it->to - it->from, c.lastAtMostMs) << it->text.toStdString();
      }
      break;
    }
  }
  for (const auto& [text, byMs] : c.shownBy) {
    const auto hit = std::find_if(seen.begin(), seen.end(),
                                  [&](const Seen& s) { return s.text == QString::fromUtf8(text); });
    ASSERT_NE(hit, seen.end()) << text;
    EXPECT_LE(hit->from, byMs) << text << " came late";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, NoticesUiTest,
    ::testing::Values(
        // A connect's failure right after its "Connecting to ..." is shown soon, and in full.
        Case{"FailureAfterConnecting",
             {{0, "Connecting to Frankfurt...", 4000}, {300, "Connection failed: refused", 4000}},
             6500,
             {"Connecting to Frankfurt...", "Connection failed: refused"},
             3900,
             {{"Connection failed: refused", 2300}}},
        // Three at once: none is lost, in order.
        Case{"ThreeInQuickSuccession",
             {{0, "Saved to /tmp/a.conf", 4000},
              {50, "Config copied to clipboard", 2000},
              {100, "Disconnected", 2000}},
             6000,
             {"Saved to /tmp/a.conf", "Config copied to clipboard", "Disconnected"},
             1900,
             {}},
        // The same notice asked again while it shows: once, for longer.
        Case{"SameTextTwice",
             {{0, "Config copied to clipboard", 2000}, {1000, "Config copied to clipboard", 2000}},
             4000,
             {"Config copied to clipboard"},
             2900,
             {}},
        // A notice after the previous has gone shows at once.
        Case{"AfterTheLastEnded",
             {{0, "Disconnected", 600}, {1200, "Connecting to Frankfurt...", 1000}},
             3000,
             {"Disconnected", "Connecting to Frankfurt..."},
             900,
             {{"Connecting to Frankfurt...", 1400}}},
        // A "Connected to" that stopped being true while it waited behind "Connecting to" is
        // never shown.
        Case{"WithdrawnWhileWaiting",
             {{0, "Connecting to Frankfurt...", 4000},
              {300, "Connected to Frankfurt", 4000},
              {800, "Connected to Frankfurt", 0, true}},
             5000,
             {"Connecting to Frankfurt..."},
             3900,
             {}},
        // Withdrawn while it shows: it goes at once.
        Case{"WithdrawnWhileShowing",
             {{0, "Connected to Frankfurt", 4000}, {1000, "Connected to Frankfurt", 0, true}},
             3000,
             {"Connected to Frankfurt"},
             900,
             {},
             1300}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vedovozi
