// The built client on a virtual display with a real tray host (trayer), the reference backend over
// HTTP, the real core adapter and a v2ray node, the system proxy in gsettings on a private dconf:
// sign in by the keyboard, connect by clicking the Connect button found by its pixels, fetch a file
// through the local proxy, disconnect from the tray icon's own menu and see the dashboard follow;
// then sign in with "Log in automatically" on, log out, and stay on the login screen. And a start
// by the system (the autostart entry's command): the window waits in the tray when there is one,
// a click on the icon brings it; without a tray it shows at once.
// Screenshots of each state go to <build>/screenshots/tray-e2e-*.png.
#include <gtest/gtest.h>

#include "app/platform/autostart.h"
#include "backend/store.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/dconf_session.h"
#include "tests/ui/home/real_window.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;
using test::InstalledProgram;
using test::TrayDisplay;

const std::string kEmail = "demo@vedovozi.local";
const std::string kPassword = "demo pass 42";

constexpr QRgb kPrimary = 0xFF4F46E5;  // the filled primary buttons (Log in, Connect)
constexpr QRgb kError = 0xFFB3261E;    // the filled Disconnect button, the Log out text

// The largest solid block of `colour` at least `minRun` wide: a filled button, hovered or not.
std::optional<QRect> filledButton(const QImage& shot, QRgb colour, int minRun = 60) {
  std::optional<QRect> best;
  for (const QRect& block : test::colourBlocks(shot, colour, minRun, 12, 18))
    if (!best || block.width() * block.height() > best->width() * best->height()) best = block;
  return best;
}

// What the window shows, told by its filled buttons: the login screen's "Log in" is centred in
// the window; the dashboard's card has Connect at the right beside Change, or a full-width
// Disconnect while connected.
enum class Seen { other, login, dashboardConnect, dashboardDisconnect };
struct Screen {
  Seen seen = Seen::other;
  QRect button;
};
Screen readScreen(const QImage& shot, const QRect& window) {
  const std::optional<QRect> red = filledButton(shot, kError, 300);
  if (red && window.contains(*red)) return {Seen::dashboardDisconnect, *red};
  const std::optional<QRect> primary = filledButton(shot, kPrimary);
  if (!primary || !window.contains(*primary)) return {};
  const int offCentre = primary->center().x() - window.center().x();
  if (std::abs(offCentre) < 20) return {Seen::login, *primary};
  if (offCentre > 80) return {Seen::dashboardConnect, *primary};
  return {};
}

// The rows of a menu's text, top to bottom, split into enabled (dark) and disabled (grey) text.
struct MenuRow {
  int top = 0, bottom = 0;
  bool enabled = false;
};
QList<MenuRow> menuRows(const QImage& shot, const QRect& menu) {
  QList<MenuRow> rows;
  std::optional<MenuRow> current;
  for (int y = menu.top() + 1; y < menu.bottom(); ++y) {
    int dark = 0, grey = 0;
    // A separator spans the width in one light grey; text has gaps. Only the middle counts.
    for (int x = menu.left() + 8; x < menu.right() - 8; ++x) {
      const int v = qGray(shot.pixel(x, y));
      if (v < 90) ++dark;
      else if (v < 200) ++grey;
    }
    const bool text = dark > 0 || (grey > 0 && grey < menu.width() / 2);
    if (text) {
      if (!current) current = MenuRow{y, y, false};
      current->bottom = y;
      current->enabled = current->enabled || dark > 2;
    } else if (current) {
      rows.append(*current);
      current.reset();
    }
  }
  return rows;
}

class RealTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString missing = test::missingDisplayTools();
    if (!missing.isEmpty()) GTEST_SKIP() << "needs " << missing.toStdString() << " (scripts/setup.sh installs it)";
    keyDir = qEnvironmentVariable("VEDOVOZI_BINARY_DIR") + QStringLiteral("/dev-backend");
    if (!QFileInfo::exists(keyDir + QStringLiteral("/server_x25519.key")))
      GTEST_SKIP() << "no server key in " << keyDir.toStdString() << " (scripts/test.sh makes it)";
    ASSERT_TRUE(display.start());
  }

  QString keyDir;
  TrayDisplay display;
};

TEST_F(RealTrayTest, EndToEndConnectByTheButtonDisconnectFromTheTrayAndLogOutForGood) {
  const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
  if (v2ray.isEmpty() || !QFileInfo::exists(vpntest::adapterPath()))
    GTEST_SKIP() << "v2ray or the xray adapter is not available";
  test::DconfSession dconf;
  if (!dconf.ok()) GTEST_SKIP() << dconf.error().toStdString();
  ASSERT_TRUE(dconf.setProxy(QStringLiteral("'none'"), QStringLiteral("''"), QStringLiteral("0")));
  const QString userProxy = dconf.proxy();

  test::BackendOptions options;
  options.serverKeyDir = keyDir.toStdString();
  test::BackendFixture backend(options);
  backend.seedDemo();
  backend.createUser(kEmail, kPassword, "Demo User");
  backend.activateSubscription(kEmail, "standard", "monthly");
  const std::string password = backend.store().demoNodes()["nodes"][0]["password"];
  vpntest::V2rayNode node(v2ray, password);
  backend::NodeSpec ss;
  ss.id = "demo-ss";
  ss.serverId = "demo-sub";
  ss.name = "Local Shadowsocks";
  ss.outbound = Json::parse(R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1",
      "method":"aes-128-gcm"}]},"streamSettings":{"network":"tcp"}})");
  ss.outbound["settings"]["servers"][0]["port"] = node.port;
  ss.outbound["settings"]["servers"][0]["password"] = password;
  ss.sort = 1;
  backend.store().addNode(ss);
  ASSERT_TRUE(test::waitUntil([&] { return vpntest::portOpen(node.port); }, 10s));

  ASSERT_TRUE(display.startTray());
  InstalledProgram client(test::freshDir(QStringLiteral("tray-e2e")), display.name(),
                          QString::fromStdString(backend.baseUrl()), backend.port());
  ASSERT_TRUE(client.start()) << client.trace().toStdString();
  ASSERT_TRUE(test::waitUntil([&] { return display.embeddedIcon(InstalledProgram::programName()).has_value(); }, 15s))
      << "the tray host did not embed the icon";

  std::optional<TrayDisplay::Window> main;
  ASSERT_TRUE(test::waitUntil([&] {
    const QList<TrayDisplay::Window> shown = display.mappedTopLevels(InstalledProgram::programName());
    if (!shown.isEmpty()) main = shown.first();
    return main.has_value();
  }, 10s));
  const QRect window = main->rect;
  QImage shot;
  Screen screen;
  auto waitFor = [&](Seen what, const QString& name, std::chrono::milliseconds time = 20s) {
    return test::waitUntil([&] {
      shot = display.screenshot(QStringLiteral("tray-e2e-") + name);
      screen = readScreen(shot, window);
      return screen.seen == what;
    }, time);
  };

  // 1. The login screen; sign in by the keyboard: Tab reaches the e-mail field first, then the
  // password; Enter submits.
  ASSERT_TRUE(waitFor(Seen::login, QStringLiteral("login")));
  display.click(window.topLeft() + QPoint(30, window.height() - 80));
  display.key(QStringLiteral("Tab"));
  display.type(QString::fromStdString(kEmail));
  display.key(QStringLiteral("Tab"));
  display.type(QString::fromStdString(kPassword));
  display.key(QStringLiteral("Return"));

  // 2. The dashboard; a click on the Connect button where its pixels are.
  ASSERT_TRUE(waitFor(Seen::dashboardConnect, QStringLiteral("dashboard"))) << client.trace().toStdString();
  display.click(screen.button.center());
  ASSERT_TRUE(waitFor(Seen::dashboardDisconnect, QStringLiteral("connecting"), 10s));

  // 3. Bytes through the local proxy once the core carries them, and the system proxy on it.
  constexpr std::size_t kSize = 2'000'000;
  const std::string payload(kSize, 'v');
  vpntest::LocalHttp files;
  files.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  std::size_t fetched = 0;
  ASSERT_TRUE(test::waitUntil([&] {
    httplib::Client http("127.0.0.1", files.port());
    http.set_proxy("127.0.0.1", 10809);
    http.set_read_timeout(30, 0);
    const auto res = http.Get("/file");
    fetched = res && res->status == 200 ? res->body.size() : 0;
    return fetched == kSize;
  }, 30s)) << client.trace().toStdString();
  // Connected once the system proxy points at the local port.
  ASSERT_TRUE(test::waitUntil([&] { return dconf.proxy() == QStringLiteral("'manual' '127.0.0.1' 10809"); }, 20s))
      << dconf.proxy().toStdString();
  test::waitUntil([] { return false; }, 2500ms);  // the card's counters tick once a second
  ASSERT_TRUE(waitFor(Seen::dashboardDisconnect, QStringLiteral("connected")));

  // 4. The tray: a right-click on the icon inside the tray host opens the icon's real menu. Its
  // first row of enabled (dark) text is "Disconnect", under the disabled "Connected: ..." line.
  const std::optional<TrayDisplay::Window> icon = display.embeddedIcon(InstalledProgram::programName());
  ASSERT_TRUE(icon.has_value());
  display.click(icon->rect.center(), 3);
  std::optional<TrayDisplay::Window> menu;
  ASSERT_TRUE(test::waitUntil([&] {
    for (const TrayDisplay::Window& w : display.mappedTopLevels(InstalledProgram::programName()))
      if (w.rect != window && w.rect.height() < 400) menu = w;
    return menu.has_value();
  }, 10s)) << "no menu opened";
  shot = display.screenshot(QStringLiteral("tray-e2e-tray-menu"));
  const QList<MenuRow> rows = menuRows(shot, menu->rect);
  ASSERT_GE(rows.size(), 5) << "menu rows";
  EXPECT_FALSE(rows[0].enabled) << "the status line is not a command";
  ASSERT_TRUE(rows[1].enabled);
  display.click(QPoint(menu->rect.center().x(), (rows[1].top + rows[1].bottom) / 2));

  // 5. The dashboard follows at once: Connect again, and the user's own proxy is back.
  ASSERT_TRUE(waitFor(Seen::dashboardConnect, QStringLiteral("disconnected-from-tray"), 10s))
      << client.trace().toStdString();
  EXPECT_TRUE(test::waitUntil([&] { return dconf.proxy() == userProxy; }, 10s)) << dconf.proxy().toStdString();
  EXPECT_FALSE(vpntest::portOpen(10809));

  // 6. Log out (Account, the last entry of the bottom navigation; "Log out" in red), then sign in
  // again with "Remember password" and "Log in automatically" on.
  auto logOut = [&](const QString& name) {
    display.click(QPoint(window.left() + window.width() * 7 / 8, window.bottom() - 30));
    QRect logout;
    ASSERT_TRUE(test::waitUntil([&] {
      shot = display.screenshot(QStringLiteral("tray-e2e-account-") + name);
      // The red label and icon, the only red on the Account tab.
      QRect box;
      for (int y = window.top(); y < window.bottom(); ++y)
        for (int x = window.left(); x < window.right(); ++x)
          if (test::near(shot.pixel(x, y), kError, 2)) box |= QRect(x, y, 1, 1);
      logout = box;
      return box.width() > 30 && box.height() > 8;
    }, 10s));
    display.click(logout.center());
  };
  logOut(QStringLiteral("first"));
  ASSERT_TRUE(waitFor(Seen::login, QStringLiteral("logged-out"), 10s));
  const int loginsBefore = backend.requestCount("/auth/login");
  display.click(window.topLeft() + QPoint(30, window.height() - 80));
  display.key(QStringLiteral("Tab"));
  display.key(QStringLiteral("ctrl+a"));
  display.type(QString::fromStdString(kEmail));
  display.key(QStringLiteral("Tab"));
  display.type(QString::fromStdString(kPassword));
  // Past the password field's eye button: "Remember password", then "Log in automatically".
  display.key(QStringLiteral("Tab Tab space Tab space"));
  test::waitUntil([] { return false; }, 400ms);
  shot = display.screenshot(QStringLiteral("tray-e2e-login-automatically"));
  display.click(readScreen(shot, window).button.center());
  ASSERT_TRUE(waitFor(Seen::dashboardConnect, QStringLiteral("signed-in-again"))) << client.trace().toStdString();
  EXPECT_EQ(backend.requestCount("/auth/login"), loginsBefore + 1);
  // The client keeps automatic sign-in on (the choice a next start of the program acts on).
  EXPECT_EQ(QSettings(client.preferencesFile(), QSettings::IniFormat).value(QStringLiteral("dedav_auto_login")).toString(),
            QStringLiteral("true"));

  // 7. Log out with automatic sign-in on: the login screen stays, and no sign-in is sent.
  logOut(QStringLiteral("second"));
  ASSERT_TRUE(waitFor(Seen::login, QStringLiteral("logged-out-for-good"), 10s));
  const int loginsAfter = backend.requestCount("/auth/login");
  for (int i = 0; i < 6; ++i) {
    test::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(readScreen(display.screenshot(QStringLiteral("tray-e2e-stays-on-login")), window).seen, Seen::login);
  }
  EXPECT_EQ(backend.requestCount("/auth/login"), loginsAfter);
}

// The arguments after the program in the command the "Start with the system" entry holds.
QStringList startEntryArguments(const QString& program) {
  const QString entry = QString::fromUtf8(XdgAutostart::entryText(program));
  const QString exec = entry.section(QStringLiteral("Exec="), 1).section(QLatin1Char('\n'), 0, 0);
  // Exec="<program>" <arguments>: the test's program path needs no escapes.
  EXPECT_TRUE(exec.startsWith(QLatin1Char('"') + program + QLatin1Char('"'))) << exec.toStdString();
  return exec.section(QLatin1Char('"'), 2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST_F(RealTrayTest, AStartByTheSystemWaitsInTheTrayOnlyWhenThereIsOne) {
  test::BackendOptions options;
  options.serverKeyDir = keyDir.toStdString();
  test::BackendFixture backend(options);
  const struct {
    const char* name;
    bool tray;
    bool bySystem;
    bool shownAtStart;
  } cases[] = {
      {"by-the-system-with-tray", true, true, false},
      {"by-the-system-without-tray", false, true, true},
      {"by-the-user-with-tray", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tray) {
      ASSERT_TRUE(display.startTray());
    } else {
      display.stopTray();
    }
    InstalledProgram client(test::freshDir(QString::fromLatin1(c.name)), display.name(),
                            QString::fromStdString(backend.baseUrl()), backend.port());
    const QStringList args = c.bySystem ? startEntryArguments(client.program()) : QStringList();
    EXPECT_EQ(args, c.bySystem ? QStringList{Autostart::startedBySystemArgument()} : QStringList());
    ASSERT_TRUE(client.start(args)) << client.trace().toStdString();
    const QString shotName = QStringLiteral("tray-start-") + QString::fromLatin1(c.name);
    auto mapped = [&] { return display.mappedTopLevels(InstalledProgram::programName()); };
    auto loginShown = [&] {
      const QList<TrayDisplay::Window> windows = mapped();
      return windows.size() == 1 && readScreen(display.screenshot(shotName), windows.first().rect).seen == Seen::login;
    };
    if (c.tray) {
      ASSERT_TRUE(test::waitUntil(
          [&] { return display.embeddedIcon(InstalledProgram::programName()).has_value(); }, 15s))
          << "the tray host did not embed the icon";
    }
    if (c.shownAtStart) {
      EXPECT_TRUE(test::waitUntil(loginShown, 15s)) << client.trace().toStdString();
      continue;
    }
    // In the tray: the icon is there and no window of the program is on the screen, a while after
    // the first frame was ready.
    EXPECT_TRUE(client.trace().contains("host: window kept in the tray")) << client.trace().toStdString();
    test::waitUntil([] { return false; }, 1500ms);
    display.screenshot(shotName + QStringLiteral("-hidden"));
    EXPECT_TRUE(mapped().isEmpty()) << "a window is shown";
  }
}

// Each way out of the tray brings the window up, on its screen: a click on the icon, "Show
// VedovOZI" in the icon's menu, another start of the program.
TEST_F(RealTrayTest, TheWindowKeptInTheTrayComesUpFromTheIconItsMenuOrASecondStart) {
  test::BackendOptions options;
  options.serverKeyDir = keyDir.toStdString();
  test::BackendFixture backend(options);
  ASSERT_TRUE(display.startTray());
  enum class Way { iconClick, menuShow, secondStart };
  const struct {
    const char* name;
    Way way;
  } cases[] = {{"icon-click", Way::iconClick}, {"menu-show", Way::menuShow}, {"second-start", Way::secondStart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledProgram client(test::freshDir(QString::fromLatin1(c.name)), display.name(),
                            QString::fromStdString(backend.baseUrl()), backend.port());
    ASSERT_TRUE(client.start(startEntryArguments(client.program()))) << client.trace().toStdString();
    std::optional<TrayDisplay::Window> icon;
    ASSERT_TRUE(test::waitUntil([&] {
      icon = display.embeddedIcon(InstalledProgram::programName());
      return icon.has_value();
    }, 15s));
    ASSERT_TRUE(client.trace().contains("host: window kept in the tray")) << client.trace().toStdString();
    const QString shotName = QStringLiteral("tray-start-up-by-") + QString::fromLatin1(c.name);
    switch (c.way) {
      case Way::iconClick:
        display.click(icon->rect.center());
        break;
      case Way::menuShow: {
        display.click(icon->rect.center(), 3);
        std::optional<TrayDisplay::Window> menu;
        ASSERT_TRUE(test::waitUntil([&] {
          const QList<TrayDisplay::Window> shown = display.mappedTopLevels(InstalledProgram::programName());
          if (shown.size() == 1 && shown.first().rect.height() < 400) menu = shown.first();
          return menu.has_value();
        }, 10s)) << "no menu opened";
        const QImage shot = display.screenshot(shotName + QStringLiteral("-menu"));
        // Disconnected: "Disconnected" (grey), "Connect…", then "Show VedovOZI".
        const QList<MenuRow> rows = menuRows(shot, menu->rect);
        ASSERT_GE(rows.size(), 3);
        EXPECT_FALSE(rows[0].enabled);
        display.click(QPoint(menu->rect.center().x(), (rows[2].top + rows[2].bottom) / 2));
        break;
      }
      case Way::secondStart: {
        // The second start hands over to the first and ends.
        QProcess again;
        again.setProcessEnvironment(client.environment());
        again.start(client.program(), {});
        ASSERT_TRUE(again.waitForFinished(20000));
        EXPECT_EQ(again.exitCode(), 0);
        break;
      }
    }
    EXPECT_TRUE(test::waitUntil([&] {
      const QList<TrayDisplay::Window> windows = display.mappedTopLevels(InstalledProgram::programName());
      return windows.size() == 1 && windows.first().rect.height() > 400 &&
             readScreen(display.screenshot(shotName), windows.first().rect).seen == Seen::login;
    }, 15s)) << client.trace().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return client.trace().contains("host: window shown at first frame"); }, 5s))
        << client.trace().toStdString();
  }
}

}  // namespace
}  // namespace vedovozi
