// The tray: tooltip and menu for every phase, the status updates it follows, its actions, and
// the real Qt tray facility on this machine.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/shell/vpn_stand_in.h"
#include "tests/support/test_env.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

namespace vedovozi {
namespace {

using test::statusIn;

// Records what the service asks of the facility and lets the test click items and fire events.
class RecordingFacility : public TrayFacility {
 public:
  QCoro::Task<bool> create(QString title, QString iconPath, QString tooltip) override {
    if (failCreate) throw AppException(QStringLiteral("no notification area"));
    ++creates;
    this->title = title;
    this->iconPath = iconPath;
    this->tooltip = tooltip;
    co_return createResult;
  }
  void setTooltip(const QString& t) override { tooltip = t; }
  void setIcon(const QString& path) override { iconPath = path; }
  QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items,
                                   std::function<void(TrayAction)> onClick) override {
    menu = std::move(items);
    click = std::move(onClick);
    ++menus;
    co_return;
  }
  QCoro::Task<void> popUpContextMenu() override {
    ++popUps;
    co_return;
  }
  void setEventHandler(std::function<void(QString)> h) override { handler = std::move(h); }

  QStringList labels() const {
    QStringList out;
    for (const TrayMenuItem& item : menu) out << (item.separator ? QStringLiteral("---") : item.label);
    return out;
  }
  void clickLabel(const QString& label) {
    for (const TrayMenuItem& item : menu)
      if (!item.separator && item.label == label && item.enabled) return click(item.action);
    ADD_FAILURE() << "no enabled item " << label.toStdString();
  }

  bool failCreate = false;
  bool createResult = true;
  int creates = 0, menus = 0, popUps = 0;
  QString title, iconPath, tooltip;
  QList<TrayMenuItem> menu;
  std::function<void(TrayAction)> click;
  std::function<void(QString)> handler;
};

struct MenuCase {
  const char* name;
  VpnPhase phase;
  const char* node;
  const char* last;
  QStringList labels;
  const char* tooltip;
};

class TrayMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(TrayMenu, MirrorsThePhase) {
  const MenuCase& c = GetParam();
  const QList<TrayMenuItem> items =
      trayMenuItems(c.phase, QString::fromUtf8(c.node), QString::fromUtf8(c.last));
  QStringList labels;
  for (const TrayMenuItem& item : items) {
    labels << (item.separator ? QStringLiteral("---") : item.label);
    // Only the first line is a disabled label; every other item can be clicked.
    if (!item.separator) {
      EXPECT_EQ(item.enabled, &item != &items.first()) << item.label.toStdString();
    }
  }
  EXPECT_EQ(labels, c.labels);
  EXPECT_EQ(trayTooltip(c.phase, QString::fromUtf8(c.node)), QString::fromUtf8(c.tooltip));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TrayMenu,
    ::testing::Values(
        MenuCase{"Connected",
                 VpnPhase::connected,
                 "Frankfurt 1",
                 "Frankfurt 1",
                 {"Connected: Frankfurt 1", "---", "Disconnect", "---", "Show VedovOZI", "Copy Diagnostics",
                  "---", "Exit VedovOZI"},
                 "VedovOZI - Connected: Frankfurt 1"},
        MenuCase{"Connecting",
                 VpnPhase::connecting,
                 "Frankfurt 1",
                 "Frankfurt 1",
                 {"Connecting...", "---", "---", "Show VedovOZI", "Copy Diagnostics", "---", "Exit VedovOZI"},
                 "VedovOZI - Connecting..."},
        MenuCase{"Disconnecting",
                 VpnPhase::disconnecting,
                 "Frankfurt 1",
                 "Frankfurt 1",
                 {"Connecting...", "---", "---", "Show VedovOZI", "Copy Diagnostics", "---", "Exit VedovOZI"},
                 "VedovOZI - Connecting..."},
        MenuCase{"DisconnectedKeepingNode",
                 VpnPhase::disconnected,
                 "Frankfurt 1",
                 "Frankfurt 1",
                 {"Disconnected", "---", "Connect to Frankfurt 1", "Connect\u2026", "---", "Show VedovOZI",
                  "Copy Diagnostics", "---", "Exit VedovOZI"},
                 "VedovOZI - Disconnected"},
        MenuCase{"Lost",
                 VpnPhase::lost,
                 "Frankfurt 1",
                 "Frankfurt 1",
                 {"Connection lost: Frankfurt 1", "---", "Disconnect", "---", "Show VedovOZI", "Copy Diagnostics",
                  "---", "Exit VedovOZI"},
                 "VedovOZI - Connection lost: Frankfurt 1"},
        MenuCase{"DisconnectedIdle",
                 VpnPhase::disconnected,
                 "",
                 "",
                 {"Disconnected", "---", "Connect\u2026", "---", "Show VedovOZI", "Copy Diagnostics", "---",
                  "Exit VedovOZI"},
                 "VedovOZI - Disconnected"}),
    [](const auto& info) { return std::string(info.param.name); });

class TrayService : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnLog::resetForTests();
    TrayHooks hooks;
    hooks.showWindow = [this](bool goToServers) { shows << goToServers; };
    hooks.copyToClipboard = [this](const QString& text) {
      if (clipboardBroken) throw AppException(QStringLiteral("clipboard busy"));
      clipboard = text;
    };
    hooks.writeStdout = [this](const QString& text) { stdoutText += text; };
    hooks.exitProcess = [this](int code) {
      exitCode = code;
      phaseAtExit = vpn.status().phase;
    };
    hooks.iconPath = QStringLiteral("/assets/icon.ico");
    tray = std::make_unique<SystemTrayService>(facility, vpn, hooks);
  }

  void apply(VpnPhase phase, const QString& node = QStringLiteral("Frankfurt 1")) {
    VpnStatus status = statusIn(phase, node);
    status.nodeName = node;  // a disconnected status after a failure keeps its node
    vpn._update(status);
    tray->updateFromVpnStatus(status);
  }
  bool logged(const QString& text) const { return VpnLog::dump().contains(text); }

  std::shared_ptr<RecordingFacility> facility = std::make_shared<RecordingFacility>();
  VpnService vpn{test::standInOptions()};
  std::unique_ptr<SystemTrayService> tray;
  QList<bool> shows;
  QString clipboard, stdoutText;
  bool clipboardBroken = false;
  std::optional<int> exitCode;
  VpnPhase phaseAtExit = VpnPhase::disconnected;
};

// The icon carries a mark while the connection is lost, and loses it when the connection is back.
TEST_F(TrayService, TheIconMarksALostConnection) {
  test::await(tray->init());
  apply(VpnPhase::connected);
  EXPECT_EQ(facility->iconPath, QStringLiteral("/assets/icon.ico"));
  VpnStatus lost = statusIn(VpnPhase::lost);
  lost.lossReason = QStringLiteral("the node stopped answering");
  lost.reconnectIn = 4;
  lost.reconnectAttempt = 3;
  vpn._update(lost);
  tray->updateFromVpnStatus(lost);
  EXPECT_EQ(facility->iconPath, QStringLiteral("/assets/icon-lost.png"));
  EXPECT_EQ(facility->tooltip,
            QStringLiteral("VedovOZI - Connection lost: the node stopped answering. Reconnecting in 4 s\u2026"));
  // The attempt itself: still marked, the tooltip says so.
  VpnStatus attempt = lost;
  attempt.phase = VpnPhase::connecting;
  attempt.reconnectIn = -1;
  tray->updateFromVpnStatus(attempt);
  EXPECT_EQ(facility->iconPath, QStringLiteral("/assets/icon-lost.png"));
  EXPECT_EQ(facility->tooltip,
            QStringLiteral("VedovOZI - Connection lost: the node stopped answering. Reconnecting (attempt 3)\u2026"));
  apply(VpnPhase::connected);
  EXPECT_EQ(facility->iconPath, QStringLiteral("/assets/icon.ico"));
  EXPECT_TRUE(QFileInfo::exists(test::binDir() + QStringLiteral("/data/lumen_assets/icon-lost.png")))
      << "the marked icon ships beside the usual one";
}

TEST_F(TrayService, InitCreatesTheIconOnce) {
  test::await(tray->init());
  test::await(tray->init());
  EXPECT_EQ(facility->creates, 1);
  EXPECT_EQ(facility->title, QStringLiteral("VedovOZI"));
  EXPECT_EQ(facility->iconPath, QStringLiteral("/assets/icon.ico"));
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Disconnected"));
  EXPECT_EQ(facility->labels(), (QStringList{"Disconnected", "---", "Connect\u2026", "---", "Show VedovOZI",
                                             "Copy Diagnostics", "---", "Exit VedovOZI"}));
  EXPECT_TRUE(logged(QStringLiteral("system tray: initializing...")));
  EXPECT_TRUE(logged(QStringLiteral("system tray: initSystemTray result=true")));
  EXPECT_TRUE(logged(QStringLiteral("system tray: initialized successfully")));
}

TEST_F(TrayService, AFalseAnswerFromTheFacilityStillBuildsTheMenu) {
  facility->createResult = false;
  test::await(tray->init());
  EXPECT_TRUE(logged(QStringLiteral("system tray: initSystemTray result=false")));
  EXPECT_TRUE(tray->_initialized);
  EXPECT_EQ(facility->menus, 1);
}

TEST_F(TrayService, AFailedInitIsLoggedPassedOnAndTriedAgain) {
  facility->failCreate = true;
  EXPECT_THROW(test::await(tray->init()), AppException);
  EXPECT_FALSE(tray->_initialized);
  EXPECT_TRUE(logged(QStringLiteral("system tray: init failed")));
  facility->failCreate = false;
  test::await(tray->init());
  EXPECT_TRUE(tray->_initialized);
}

TEST_F(TrayService, FollowsStatusesOnlyAfterInitAndOnlyOnChange) {
  apply(VpnPhase::connected);
  EXPECT_EQ(facility->menus, 0) << "ignored before init";
  vpn._update(VpnStatus::initial());
  test::await(tray->init());
  const int menusAfterInit = facility->menus;

  // The stored phase and node start as disconnected and empty: the same status changes nothing.
  tray->updateFromVpnStatus(VpnStatus::initial());
  EXPECT_EQ(facility->menus, menusAfterInit);

  apply(VpnPhase::connecting);
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Connecting..."));
  apply(VpnPhase::connected);
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Connected: Frankfurt 1"));
  EXPECT_EQ(facility->labels().value(2), QStringLiteral("Disconnect"));
  const int menus = facility->menus;

  // Totals moving do not touch the tray.
  VpnStatus moving = statusIn(VpnPhase::connected);
  moving.upTotal = 12345;
  tray->updateFromVpnStatus(moving);
  EXPECT_EQ(facility->menus, menus);

  // A failed connection keeps the node: "Connect to" it.
  VpnStatus failed = statusIn(VpnPhase::disconnected);
  failed.nodeName = QStringLiteral("Frankfurt 1");
  failed.error = QStringLiteral("Exception: core missing");
  vpn._update(failed);
  tray->updateFromVpnStatus(failed);
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Disconnected"));
  EXPECT_EQ(facility->labels().value(2), QStringLiteral("Connect to Frankfurt 1"));

  // The user's disconnect ends with an empty node name: the item goes.
  vpn._update(VpnStatus::initial());
  tray->updateFromVpnStatus(VpnStatus::initial());
  EXPECT_EQ(facility->labels().value(2), QStringLiteral("Connect\u2026"));
}

TEST_F(TrayService, ClicksAndEvents) {
  test::await(tray->init());
  facility->handler(QStringLiteral("left_click"));
  facility->handler(QStringLiteral("double_click"));
  facility->handler(QStringLiteral("right_click"));
  EXPECT_EQ(shows, (QList<bool>{false, false}));
  EXPECT_TRUE(logged(QStringLiteral("tray event: right_click")));
  EXPECT_TRUE(logged(QStringLiteral("tray: show window requested (goToServers=false)")));

  facility->clickLabel(QStringLiteral("Show VedovOZI"));
  EXPECT_TRUE(logged(QStringLiteral("tray: show window")));
  facility->clickLabel(QStringLiteral("Connect\u2026"));
  EXPECT_TRUE(logged(QStringLiteral("tray: connect menu")));
  EXPECT_EQ(shows, (QList<bool>{false, false, false, true}));
  EXPECT_TRUE(logged(QStringLiteral("tray: show window requested (goToServers=true)")));

  apply(VpnPhase::disconnected, QStringLiteral("Oslo 2"));
  facility->clickLabel(QStringLiteral("Connect to Oslo 2"));
  EXPECT_TRUE(logged(QStringLiteral("tray: quick connect to Oslo 2")));
  EXPECT_EQ(shows.last(), true);
  EXPECT_EQ(vpn.status().phase, VpnPhase::disconnected) << "quick connect does not connect by itself";
}

TEST_F(TrayService, DisconnectItem) {
  test::await(tray->init());
  apply(VpnPhase::connected);
  facility->clickLabel(QStringLiteral("Disconnect"));
  ASSERT_TRUE(test::waitUntil([&] { return vpn.status().phase == VpnPhase::disconnected; }));
  EXPECT_TRUE(logged(QStringLiteral("tray: disconnect requested")));
  EXPECT_TRUE(logged(QStringLiteral("disconnect: requested (phase=connected)")));
  EXPECT_TRUE(logged(QStringLiteral("disconnect: done")));
}

TEST_F(TrayService, ExitWhileConnectedDisconnectsThenEndsWithZero) {
  test::await(tray->init());
  apply(VpnPhase::connected);
  facility->clickLabel(QStringLiteral("Exit VedovOZI"));
  ASSERT_TRUE(test::waitUntil([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  EXPECT_EQ(phaseAtExit, VpnPhase::disconnected);
  const QString log = VpnLog::dump();
  const qsizetype exit = log.indexOf(QLatin1String("tray: exit requested"));
  const qsizetype requested = log.indexOf(QLatin1String("disconnect: requested (phase=connected)"));
  const qsizetype done = log.indexOf(QLatin1String("disconnect: done"));
  EXPECT_TRUE(exit >= 0 && exit < requested && requested < done) << log.toStdString();
}

TEST_F(TrayService, ExitWhileDisconnectedEndsAtOnce) {
  test::await(tray->init());
  facility->clickLabel(QStringLiteral("Exit VedovOZI"));
  ASSERT_TRUE(test::waitUntil([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  EXPECT_FALSE(logged(QStringLiteral("disconnect: requested")));
}

TEST_F(TrayService, CopyDiagnostics) {
  test::await(tray->init());
  VpnStatus status = statusIn(VpnPhase::connected, QStringLiteral("Oslo 2"));
  vpn._update(status);
  facility->clickLabel(QStringLiteral("Copy Diagnostics"));
  ASSERT_TRUE(test::waitUntil([&] { return !stdoutText.isEmpty(); }));
  EXPECT_EQ(clipboard, stdoutText);
  const QStringList lines = clipboard.split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 12);
  EXPECT_TRUE(
      QRegularExpression(
          QStringLiteral(
              "^--- VedovOZI diagnostics \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})? ---$"))
          .match(lines[0])
          .hasMatch())
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("platform: ")));
  // The same text as the Servers tab's (built in one place, tested line by line there).
  EXPECT_EQ(lines[8], QStringLiteral("phase: connected \u00b7 node: Oslo 2"));
  EXPECT_EQ(lines[9], QStringLiteral("error: -"));
  EXPECT_EQ(lines[10], QStringLiteral("--- last log lines (newest last) ---"));
  EXPECT_TRUE(logged(QStringLiteral("tray: copy diagnostics")));
  EXPECT_TRUE(logged(QStringLiteral("tray: diagnostics copied to clipboard")));
  EXPECT_FALSE(clipboard.endsWith(QLatin1Char('\n')));
}

TEST_F(TrayService, DiagnosticsTextTimeAndError) {
  VpnStatus status = statusIn(VpnPhase::disconnected);
  status.error = QStringLiteral("Exception: Xray core stopped");
  vpn._update(status);
  // 2026-03-04 05:06:07.008009 local time, and the same instant on a whole millisecond.
  const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7, 8));
  const qint64 micros = local.toMSecsSinceEpoch() * 1000;
  EXPECT_TRUE(test::await(tray->_diagnosticsText(micros + 9))
                  .startsWith(QStringLiteral("--- VedovOZI diagnostics 2026-03-04T05:06:07.008009 ---\n")));
  EXPECT_TRUE(test::await(tray->_diagnosticsText(micros)).startsWith(
      QStringLiteral("--- VedovOZI diagnostics 2026-03-04T05:06:07.008 ---\n")));
  EXPECT_TRUE(
      test::await(tray->_diagnosticsText(micros)).contains(QStringLiteral("\nerror: Exception: Xray core stopped\n")));
}

TEST_F(TrayService, ABrokenClipboardIsLoggedAndTheTextStillPrinted) {
  clipboardBroken = true;
  test::await(tray->_copyDiagnostics());
  EXPECT_TRUE(logged(QStringLiteral("tray: copy diagnostics failed")));
  EXPECT_FALSE(logged(QStringLiteral("tray: diagnostics copied to clipboard")));
  EXPECT_TRUE(stdoutText.startsWith(QStringLiteral("--- VedovOZI diagnostics ")));
}

TEST_F(TrayService, TestShowMenu) {
  test::await(tray->testShowMenu());
  EXPECT_TRUE(logged(QStringLiteral("tray: testShowMenu called but not initialized")));
  EXPECT_EQ(facility->popUps, 0);
  test::await(tray->init());
  test::await(tray->testShowMenu());
  EXPECT_EQ(facility->popUps, 1);
  EXPECT_TRUE(logged(QStringLiteral("tray: testShowMenu called - popping up context menu")));
  EXPECT_TRUE(logged(QStringLiteral("tray: popUpContextMenu returned")));
}

TEST(QtTray, BuildsWithTheRealFacility) {
  // Without a notification area (headless) the icon answers false; the menu is built anyway.
  VpnLog::resetForTests();
  VpnService vpn(test::standInOptions());
  TrayHooks hooks;
  hooks.iconPath = QStringLiteral(VEDOVOZI_SOURCE_DIR "/app/assets/icon.ico");
  hooks.exitProcess = [](int) {};
  SystemTrayService tray(TrayFacility::qt(), vpn, hooks);
  test::await(tray.init());
  EXPECT_TRUE(tray._initialized);
  VpnStatus status = statusIn(VpnPhase::connected);
  vpn._update(status);
  tray.updateFromVpnStatus(status);
  test::await(tray.testShowMenu());
  EXPECT_TRUE(VpnLog::dump().contains(QLatin1String("tray: popUpContextMenu returned")));
  // The real clipboard gets the diagnostics.
  test::await(tray._copyDiagnostics());
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("--- VedovOZI diagnostics ")));
}

}  // namespace
}  // namespace vedovozi
