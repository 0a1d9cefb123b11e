// The library's whole main inside the host's window, in one process (main runs once per process,
// hence a program of its own): the order of the start, the channel in place once the window is
// shown, the first screen, and the tray only after the first frame was drawn. A build without a
// server key stops at the API step: then the failure is logged and shown, and no tray is made.
#include <gtest/gtest.h>

#include "app/services/vpn_log.h"
#include "app/shell/app_view.h"
#include "app/shell/engine.h"
#include "app/shell/shell.h"
#include "runner/host_window.h"
#include "tests/support/test_env.h"

#include <vedovozi_build_config.h>

#include <QQuickItem>

namespace vedovozi {
namespace {

using host::EngineApi;
using host::HostWindow;
using host::Project;

EngineApi linkedEngine() {
  EngineApi api;
  api.appMain = &engine::appMain;
  api.start = &engine::start;
  api.stop = &engine::stop;
  api.onNextFrame = &engine::onNextFrame;
  api.redraw = &engine::redraw;
  api.reloadFonts = &engine::reloadFonts;
  api.darkTheme = [] { return engine::darkTheme() ? 1 : 0; };
  api.onThemeChanged = &engine::onThemeChanged;
  api.channelSend = &engine::channelSend;
  return api;
}

qsizetype indexOf(const QStringList& lines, const QString& marker) {
  for (qsizetype i = 0; i < lines.size(); ++i)
    if (lines[i].contains(marker)) return i;
  return -1;
}

void expectInOrder(const QStringList& lines, const QStringList& markers) {
  qsizetype previous = -1;
  for (const QString& marker : markers) {
    const qsizetype at = indexOf(lines, marker);
    EXPECT_GT(at, previous) << marker.toStdString() << "\n" << lines.join(QLatin1Char('\n')).toStdString();
    previous = at;
  }
}

TEST(MainSequence, RunsInOrderAndCreatesTheTrayAfterTheFirstFrame) {
  const bool hasServerKey = *build::kServerPubKeyB64 != '\0';
  test::storeClosedServerUrl();
  VpnLog::resetForTests();
  HostWindow window(Project::fromFolder(test::freshDir(QStringLiteral("prog")), {"--flag", "grüß"}),
                    linkedEngine());
  QStringList logAtShow;
  std::optional<QByteArray> checkAnswer;
  QObject::connect(&window, &HostWindow::shownAtFirstFrame, [&] {
    logAtShow = VpnLog::lines();
    // A close from now on finds the library's handler.
    window.channel()->send(QStringLiteral("check_vpn"),
                           [&](std::optional<QByteArray> answer) { checkAnswer = std::move(answer); });
  });
  ASSERT_TRUE(window.createWindow(QStringLiteral("VedovOZI"), QPoint(10, 10), QSize(1280, 720)));
  ASSERT_TRUE(test::waitUntil([&] { return window.firstFrameShown(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(test::waitUntil([&] { return checkAnswer.has_value(); }));
  EXPECT_EQ(*checkAnswer, QByteArray("not_connected"));
  EXPECT_EQ(engine::arguments(), (QStringList{"--flag", "grüß"}));

  if (!hasServerKey) {
    // Steps 2 to 8 failing: "Uncaught error", no root object, the failure on the window, no tray.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(500));
    const QStringList lines = VpnLog::lines();
    expectInOrder(lines,
                  {"start: application library loaded", "start: device identity loaded", "Uncaught error"});
    EXPECT_EQ(indexOf(lines, QStringLiteral("start: api service initialised")), -1);
    EXPECT_EQ(indexOf(lines, QStringLiteral("system tray:")), -1);
    EXPECT_EQ(Shell::instance().app(), nullptr);
    ASSERT_TRUE(AppView::instance().view() && AppView::instance().view()->rootObject());
    EXPECT_EQ(AppView::instance().view()->rootObject()->objectName(), QStringLiteral("startupFailed"));
    return;
  }

  ASSERT_TRUE(test::waitUntil(
      [] { return VpnLog::dump().contains(QLatin1String("system tray: initialized successfully")); },
      std::chrono::seconds(20)))
      << VpnLog::dump().toStdString();
  const QStringList lines = VpnLog::lines();
  expectInOrder(lines, {"start: application library loaded", "start: device identity loaded",
                        "start: api service initialised", "start: app info loaded",
                        "start: update leftovers removed", "start: vpn crash recovery done",
                        "start: first screen inputs hasToken=false mandatoryUpdate=false",
                        "system tray: initializing...", "system tray: initialized successfully"});
  EXPECT_EQ(indexOf(lines, QStringLiteral("Uncaught error")), -1);
  // The window was shown with the first screen and before the tray existed.
  EXPECT_GE(indexOf(logAtShow, QStringLiteral("start: first screen inputs")), 0);
  EXPECT_EQ(indexOf(logAtShow, QStringLiteral("system tray:")), -1)
      << logAtShow.join(QLatin1Char(10)).toStdString();
  EXPECT_EQ(Shell::instance().navigator()->current(), QStringLiteral("/login"));
}

}  // namespace
}  // namespace vedovozi
