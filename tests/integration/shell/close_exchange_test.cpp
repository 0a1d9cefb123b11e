// The host's window and the library in one process: the close exchange over the control channel
// for every phase and for odd answers, the end of a session, and the window's start.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/services/vpn_log.h"
#include "app/shell/app_view.h"
#include "app/shell/control_channel.h"
#include "app/shell/engine.h"
#include "app/shell/messenger.h"
#include "app/shell/vedovozi_app.h"
#include "runner/host_window.h"
#include "tests/integration/shell/vpn_stand_in.h"
#include "tests/support/test_env.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickView>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <memory>

namespace vedovozi {
namespace {

using host::EngineApi;
using host::HostWindow;
using host::Project;

// The library's entry points, linked in. The engine starts without its main: each test installs
// the control channel with its own VPN service and builds the root itself.
EngineApi linkedEngine() {
  EngineApi api;
  api.appMain = &engine::appMain;
  api.start = [](const VedovoziProject*, int width, int height) {
    return engine::start(nullptr, width, height);
  };
  api.stop = &engine::stop;
  api.onNextFrame = &engine::onNextFrame;
  api.redraw = &engine::redraw;
  api.reloadFonts = &engine::reloadFonts;
  api.channelSend = &engine::channelSend;
  return api;
}

class CloseExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnLog::resetForTests();
    installControlChannel(Messenger::instance(), vpn);
    window = std::make_unique<HostWindow>(Project::fromFolder(test::freshDir(QStringLiteral("prog")), {}),
                                          linkedEngine());
    QObject::connect(window.get(), &HostWindow::closedForGood, [this] {
      closed = true;
      logAtClose = VpnLog::dump();
    });
    ASSERT_TRUE(window->createWindow(QStringLiteral("VedovOZI"), QPoint(10, 10), QSize(1280, 720)));
    EXPECT_FALSE(window->isVisible()) << "hidden until the first frame";
    ASSERT_TRUE(window->view());
    EXPECT_FALSE(window->view()->isVisible() && !window->view()->parent())
        << "a view of its own (headless) must not draw before the window is shown";
    AppView::instance().setRoot(new VedovOziApp(false, std::nullopt, std::nullopt, &AppView::instance()));
    ASSERT_TRUE(test::waitUntil([&] { return window->firstFrameShown(); }));
  }
  void TearDown() override {
    window.reset();
    Messenger::instance().removeHandler(kControlChannel);
  }

  void closeAndWait() {
    window->close();
    ASSERT_TRUE(test::waitUntil([&] { return closed; }));
  }

  VpnService vpn{test::standInOptions()};
  std::unique_ptr<HostWindow> window;
  bool closed = false;
  QString logAtClose;
};

TEST_F(CloseExchange, TheWindowStartsWithItsValues) {
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->title(), QStringLiteral("VedovOZI"));
  // The origin and size are the whole window's; the view fills the client area.
  EXPECT_EQ(window->frameGeometry(), QRect(10, 10, 1280, 720));
  ASSERT_TRUE(window->view());
  EXPECT_EQ(window->view()->size(), window->size());
}

TEST_F(CloseExchange, WhileDisconnectedOneQuestionThenClose) {
  closeAndWait();
  EXPECT_EQ(window->sentMessages(), QStringList{QStringLiteral("check_vpn")});
  EXPECT_FALSE(logAtClose.contains(QLatin1String("disconnect: requested")));
}

class CloseWhileUp : public CloseExchange, public ::testing::WithParamInterface<VpnPhase> {};

TEST_P(CloseWhileUp, DisconnectsBeforeTheWindowGoes) {
  vpn._update(test::statusIn(GetParam()));
  window->close();
  // The close is held while the exchange runs.
  EXPECT_FALSE(closed);
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(test::waitUntil([&] { return closed; }));
  EXPECT_EQ(window->sentMessages(),
            (QStringList{QStringLiteral("check_vpn"), QStringLiteral("disconnect_vpn")}));
  EXPECT_EQ(vpn.status().phase, VpnPhase::disconnected);
  EXPECT_TRUE(logAtClose.contains(QStringLiteral("disconnect: requested (phase=") + phaseName(GetParam()) +
                                  QLatin1Char(')')));
  EXPECT_TRUE(logAtClose.contains(QLatin1String("disconnect: done")));
}

INSTANTIATE_TEST_SUITE_P(Phases, CloseWhileUp,
                         ::testing::Values(VpnPhase::connecting, VpnPhase::connected,
                                           VpnPhase::disconnecting),
                         [](const auto& info) { return phaseName(info.param).toStdString(); });

struct OddAnswer {
  const char* name;
  std::optional<QString> checkAnswer;  // none: no handler on the channel at all
  bool disconnectFails;
  QStringList sent;
};

class CloseWithAnswer : public CloseExchange, public ::testing::WithParamInterface<OddAnswer> {};

TEST_P(CloseWithAnswer, ClosesAfterAnyAnswer) {
  const OddAnswer& c = GetParam();
  if (!c.checkAnswer) {
    Messenger::instance().removeHandler(kControlChannel);
  } else {
    Messenger::instance().setHandler(kControlChannel, [c](QString message) -> QCoro::Task<QString> {
      if (message == QLatin1String("disconnect_vpn")) {
        if (c.disconnectFails) throw AppException(QStringLiteral("disconnect broke"));
        co_return QStringLiteral("disconnected");
      }
      co_return *c.checkAnswer;
    });
  }
  closeAndWait();
  EXPECT_EQ(window->sentMessages(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CloseWithAnswer,
    ::testing::Values(
        OddAnswer{"Capital", QStringLiteral("Connected"), false, {"check_vpn"}},
        OddAnswer{"TrailingBlank", QStringLiteral("connected "), false, {"check_vpn"}},
        OddAnswer{"Empty", QString(), false, {"check_vpn"}},
        OddAnswer{"NoHandler", std::nullopt, false, {"check_vpn"}},
        OddAnswer{"Exact", QStringLiteral("connected"), false, {"check_vpn", "disconnect_vpn"}},
        OddAnswer{"DisconnectFails", QStringLiteral("connected"), true, {"check_vpn", "disconnect_vpn"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloseExchange, NoAnswerKeepsTheWindowAndAnotherCloseAsksAgain) {
  // Both questions wait on the same answer. Their coroutines hold the state themselves (a
  // parameter lives in the coroutine frame; a capture lives in the handler, which the next test
  // replaces), and the test ends only once both have answered.
  struct Pending {
    bool answer = false;
    int answered = 0;
  };
  auto pending = std::make_shared<Pending>();
  auto waitForAnswer = [](std::shared_ptr<Pending> p) -> QCoro::Task<QString> {
    while (!p->answer) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    ++p->answered;
    co_return QStringLiteral("not_connected");
  };
  Messenger::instance().setHandler(kControlChannel,
                                   [pending, waitForAnswer](QString) { return waitForAnswer(pending); });
  window->close();
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(closed);
  EXPECT_TRUE(window->isVisible());
  window->close();
  EXPECT_EQ(window->sentMessages(), (QStringList{QStringLiteral("check_vpn"), QStringLiteral("check_vpn")}));
  pending->answer = true;
  ASSERT_TRUE(test::waitUntil([&] { return closed && pending->answered == 2; }));
}

TEST_F(CloseExchange, TheEndOfTheSessionDisconnectsOnceBeforeReturning) {
  const QStringList disconnect{QStringLiteral("check_vpn"), QStringLiteral("disconnect_vpn")};
  vpn._update(test::statusIn(VpnPhase::connected));
  EXPECT_TRUE(window->finishSession());
  EXPECT_EQ(vpn.status().phase, VpnPhase::disconnected);
  EXPECT_EQ(window->sentMessages(), disconnect);
  EXPECT_TRUE(VpnLog::dump().contains(QLatin1String("disconnect: done")));
  // A log-off brings WM_ENDSESSION and aboutToQuit after commitDataRequest: no second exchange,
  // even though the user's next connection would be taken down by it.
  vpn._update(test::statusIn(VpnPhase::connected));
  EXPECT_TRUE(window->finishSession());
  EXPECT_TRUE(window->finishSession());
  EXPECT_EQ(window->sentMessages(), disconnect);
  // The log-off was cancelled: the next ending asks again.
  window->sessionEndCancelled();
  EXPECT_TRUE(window->finishSession());
  EXPECT_EQ(window->sentMessages(), disconnect + disconnect);
  EXPECT_EQ(vpn.status().phase, VpnPhase::disconnected);
}

TEST_F(CloseExchange, ACallDuringTheSessionEndWaitsForTheSameExchange) {
  // The handler answers late; a second ending message arrives while the first waits.
  bool answer = false;
  Messenger::instance().setHandler(kControlChannel, [&answer](QString) -> QCoro::Task<QString> {
    while (!answer) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_return QStringLiteral("not_connected");
  });
  bool nestedResult = false;
  QTimer::singleShot(50, [&] {
    QTimer::singleShot(100, [&] { answer = true; });
    nestedResult = window->finishSession();  // runs inside the first call's wait
  });
  EXPECT_TRUE(window->finishSession());
  EXPECT_TRUE(nestedResult);
  EXPECT_EQ(window->sentMessages(), QStringList{QStringLiteral("check_vpn")});
}

TEST_F(CloseExchange, AHungLibraryDoesNotHoldTheSessionEndForever) {
  // The library hangs until the test has seen the session end give up; then it is let go, so that
  // its coroutine does not outlive the test (it would wake in a later test, or never end at all).
  struct Hang {
    bool release = false;
    bool ended = false;
  };
  auto hang = std::make_shared<Hang>();
  auto hangUntilReleased = [](std::shared_ptr<Hang> h) -> QCoro::Task<QString> {
    while (!h->release) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    h->ended = true;
    co_return QString();
  };
  Messenger::instance().setHandler(kControlChannel,
                                   [hang, hangUntilReleased](QString) { return hangUntilReleased(hang); });
  // A log-off brings three messages; the limit is for all of them together, not for each.
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(window->finishSession(300));
  EXPECT_FALSE(window->finishSession(300));
  EXPECT_FALSE(window->finishSession(300));
  EXPECT_LT(clock.elapsed(), 550);
  hang->release = true;
  ASSERT_TRUE(test::waitUntil([&] { return hang->ended; }));
}

// ---- The host with a library that misbehaves, and what the library receives. ----

struct Captured {
  QStringList arguments;
  QString assets;
  QString library;
  bool failView = false;
};
Captured& captured() {
  static Captured c;
  return c;
}

EngineApi recordingEngine() {
  EngineApi api = linkedEngine();
  api.start = [](const VedovoziProject* p, int width, int height) -> uintptr_t {
    captured().arguments.clear();
    for (int i = 0; i < p->argc; ++i) captured().arguments << QString::fromUtf8(p->argv[i]);
    captured().assets = QString::fromUtf8(p->assets_path);
    captured().library = QString::fromUtf8(p->library_path);
    if (captured().failView) return 0;
    return engine::start(nullptr, width, height);
  };
  return api;
}

TEST(HostWindowStart, PassesTheProjectAndTheArgumentsUnchanged) {
  captured() = {};
  const std::vector<std::string> args = {"--flag", "grüß dich", "", "a b", "\xe2\x9c\x93"};
  HostWindow window(Project::fromFolder(QStringLiteral("/opt/vedovozi"), args), recordingEngine());
  ASSERT_TRUE(window.createWindow(QStringLiteral("VedovOZI"), QPoint(10, 10), QSize(1280, 720)));
  EXPECT_EQ(captured().arguments, (QStringList{"--flag", "grüß dich", "", "a b", "✓"}));
  EXPECT_EQ(captured().assets, QStringLiteral("/opt/vedovozi/data/lumen_assets"));
  EXPECT_EQ(captured().library, QStringLiteral("/opt/vedovozi/data/app.so"));
}

TEST(HostWindowStart, FailsWhenTheLibraryGivesNoView) {
  captured() = {};
  captured().failView = true;
  HostWindow window(Project::fromFolder(QStringLiteral("/opt/vedovozi"), {}), recordingEngine());
  EXPECT_FALSE(window.createWindow(QStringLiteral("VedovOZI"), QPoint(10, 10), QSize(1280, 720)));
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace vedovozi
