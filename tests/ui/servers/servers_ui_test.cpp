// The Servers tab in a real window (offscreen platform unless a display is set), against the
// reference backend's demo catalogue, with the demo nodes served by v2ray on loopback and the
// v2ray-backed xray adapter as the client's core: connect through the node picker, watch the live
// status bar, disconnect; a node that does not answer; the WireGuard configuration sheet and its
// file. Screenshots go to <build>/screenshots/.
#include <gtest/gtest.h>

#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/screens/home/home_screen.h"
#include "app/screens/servers/servers_tab.h"
#include "app/services/api_service.h"
#include "app/services/app_settings.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn/connection_watch.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/qml_module.h"
#include "app/shell/shell.h"
#include "backend/store.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/client_look.h"
#include "tests/support/helper_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "tests/support/test_protection.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSet>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>

// Found by argument-dependent lookup because it shares the global namespace with QString, so a
// failed comparison prints readable quoted text instead of the object's raw bytes.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

using namespace std::chrono_literals;

QString screenshotDir() {
  // Falls back to the current directory when VEDOVOZI_BINARY_DIR is unset. mkpath also succeeds
  // when the directory is already there, so each caller may ask again.
  const QString dir =
      qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  return dir;
}

// The engine's backend calls, made by the signed-in ApiService.
class ApiBackend : public VpnBackend {
 public:
  // Keeps only a reference, so the ApiService has to outlive every VpnService that was given this
  // backend. The fixture ensures it by declaring api before vpn.
  explicit ApiBackend(ApiService& api) : _api(api) {}
  QCoro::Task<void> registerDevice() override { co_await _api.registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override { co_await _api.reportUsage(up, down); }

 private:
  ApiService& _api;
};

// One demo node's server side: v2ray with the demo catalogue's own secret, on a free loopback port
// (the fixed demo ports may belong to a running demo).
class DemoNodeServer {
 public:
  // Takes only the protocol part of an inbound; the listen address and port are filled in here.
  // The constructor returns once the process has started, which is earlier than the moment v2ray
  // accepts connections, so callers poll listening() before they use the port.
  DemoNodeServer(const QString& v2ray, const Json& inbound) {
    port = test::freeLoopbackPort();
    Json config = Json::parse(R"({"log": {"loglevel": "warning"}, "outbounds": [{"protocol": "freedom"}]})");
    // A copy, so that the caller's inbound is not changed by the address and port set below.
    Json in = inbound;
    in["listen"] = "127.0.0.1";
    in["port"] = port;
    config["inbounds"] = Json::array({in});
    // v2ray reads its configuration from a file, so the file has to be written in full before the
    // process starts.
    const QString file = test::freshDir(QStringLiteral("node")) + QStringLiteral("/node.json");
    test::writeFile(file, QByteArray::fromStdString(config.dump(2)));
    process.setProgram(v2ray);
    process.setArguments({QStringLiteral("-config"), file});
    process.setProcessChannelMode(QProcess::MergedChannels);
    test::endsWithThisProcess(process);
    process.start();
    process.waitForStarted();
  }
  // Killing is enough, since the server keeps nothing worth saving. Waiting up to 3 seconds lets
  // the process be reaped before the QProcess member is destroyed.
  ~DemoNodeServer() {
    process.kill();
    process.waitForFinished(3000);
  }
  // Probes with a real TCP connection of at most 200 ms, which is dropped when the socket goes out
  // of scope. It therefore also turns false again once the process has been killed.
  bool listening() const {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    return socket.waitForConnected(200);
  }
  // Chosen in the constructor and read by the fixture, which writes it into the catalogue's
  // outbound so that the client dials this server.
  int port = 0;
  QProcess process;
};

// Every item below `root` (visual children, and the content of popups declared inside it). Each
// object is visited once: a popup declared in another popup's content (a question over a sheet)
// leads back to items already seen.
QQuickItem* findItem(QObject* root, const QString& name, QSet<QObject*>& seen) {
  // The seen set is shared by the whole recursion and is what ends it on cyclic popup structures.
  // A null root is accepted, so callers may pass a screen that was never created.
  if (!root || seen.contains(root)) return nullptr;
  seen.insert(root);
  // Only items match. A popup is not an item, so one carrying the wanted name is passed over and
  // the search goes on into its content.
  if (root->objectName() == name && qobject_cast<QQuickItem*>(root)) return static_cast<QQuickItem*>(root);
  if (auto* item = qobject_cast<QQuickItem*>(root))
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = findItem(child, name, seen)) return found;
  // The visual tree does not hold popups and other non-visual objects, so these are reached
  // through QObject parentage.
  for (QObject* child : root->children()) {
    if (qobject_cast<QQuickItem*>(child)) continue;  // visited as a visual child
    if (QQuickItem* found = findItem(child, name, seen)) return found;
    // A popup: its content item.
    if (auto* content = child->property("contentItem").value<QQuickItem*>())
      if (QQuickItem* found = findItem(content, name, seen)) return found;
  }
  return nullptr;
}

// Starts each search with an empty seen set; reusing one would hide items found by an earlier
// call. The first match in depth-first order wins, and visual children are tried before popups.
QQuickItem* findItem(QObject* root, const QString& name) {
  QSet<QObject*> seen;
  return findItem(root, name, seen);
}

// Tells a popup from other objects of the same name by its "opened" property, as indexOfProperty
// gives -1 when there is none. The search follows QObject parents only, unlike findItem.
QObject* findPopup(QObject* root, const QString& name) {
  for (QObject* child : root->findChildren<QObject*>())
    if (child->objectName() == name && child->metaObject()->indexOfProperty("opened") >= 0) return child;
  return nullptr;
}

// A notification area that is not there: the tray stays uninitialised.
class NoTray : public TrayFacility {
 public:
  // Answering false is what reports the missing notification area; the remaining methods do
  // nothing and complete at once.
  QCoro::Task<bool> create(QString, QString, QString) override { co_return false; }
  void setTooltip(const QString&) override {}
  QCoro::Task<void> setContextMenu(QList<TrayMenuItem>, std::function<void(TrayAction)>) override { co_return; }
  QCoro::Task<void> popUpContextMenu() override { co_return; }
  void setEventHandler(std::function<void(QString)>) override {}
};

// Each test gets its own backend, signed-in client, node server, engine and window, built in SetUp
// in dependency order. Tests then call showTab() once and drive the interface through item(),
// shown() and click(). The helpers poll with waitUntil because the engine, the network and the QML
// animations all progress through the event loop.
class ServersUiTest : public ::testing::Test {
 protected:
  // Runs once, before the first test and so before any QML of this suite is loaded.
  static void SetUpTestSuite() { test::useClientLook(); }

  void SetUp() override {
    v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
    adapter = test::binDir() + QStringLiteral("/xray-adapter/xray");
    // The skip returns from SetUp at this point but TearDown still runs, so the pointers it
    // touches may still be null.
    if (v2ray.isEmpty() || !QFileInfo::exists(adapter)) GTEST_SKIP() << "v2ray or the xray adapter is missing";
    // These three are process-wide and would otherwise carry the log, identity and navigation of
    // the previous test into this one.
    VpnLog::resetForTests();
    DeviceIdentity::resetForTests();
    Shell::instance().resetForTests();

    backend.seedDemo();
    // The account has to exist before the login below, and its subscription before the servers and
    // nodes are requested.
    backend.createUser("window@example.com", "window pass 7", "Window User");
    backend.activateSubscription("window@example.com", "standard", "monthly");

    const QString dir = test::freshDir(QStringLiteral("ui"));
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    auto session = std::make_shared<SessionStore>(
        prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    // The order matters: the service is initialised, pointed at this test's backend and given a
    // device identity before it logs in. Each await finishes its step before the next begins.
    test::await(api->init());
    test::await(api->setServerUrl(QString::fromStdString(backend.baseUrl())));
    test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
    test::await(api->login(QStringLiteral("window@example.com"), QStringLiteral("window pass 7")));

    // The Shadowsocks demo node, served on a port of its own; the VMess one is left without a
    // server, so that it shows what an unreachable node looks like.
    const Json secrets = backend.store().demoNodes()["nodes"];
    // Method and password come from the first entry of the demo nodes, so the server accepts
    // exactly what the catalogue hands to the client.
    ssNode = std::make_unique<DemoNodeServer>(
        v2ray, Json{{"protocol", "shadowsocks"},
                    {"settings", {{"method", secrets[0]["method"]}, {"password", secrets[0]["password"]},
                                  {"network", "tcp,udp"}}}});
    // Rewrites the nodes of the "demo-sub" server only; the WireGuard server keeps its seeded
    // data.
    for (const ServerModel& server : test::await(api->servers())) {
      if (server.id != QLatin1String("demo-sub")) continue;
      for (const VpnNode& node : test::await(api->serverNodes(server))) {
        Json outbound = node.outbound;
        const bool ss = node.protocol == QLatin1String("shadowsocks");
        // The two protocols keep their address list under different keys: "servers" for
        // Shadowsocks, "vnext" for VMess. The first gets the port ssNode listens on, the second a
        // free port on which nothing was started.
        if (ss)
          outbound["settings"]["servers"][0]["port"] = ssNode->port;
        else
          outbound["settings"]["vnext"][0]["port"] = test::freeLoopbackPort();
        // Stored under fixed ids with the node's own name. The picker is later expected to count
        // exactly 2 nodes, so these entries must take the place of the seeded ones and not add to
        // them.
        backend.store().addNode(backend::NodeSpec{ss ? "demo-ss" : "demo-vmess", "demo-sub", node.name.toStdString(),
                                                  outbound, ss ? 1 : 2});
      }
    }
    // The process may be running while its port is still closed, and a connection made too early
    // would look like a dead node.
    ASSERT_TRUE(test::waitUntil([&] { return ssNode->listening(); }, 10s));

    VpnServiceOptions o;
    o.preferences = prefs;
    // Refers to *api, so the service must be gone before api is.
    o.backend = std::make_shared<ApiBackend>(*api);
    o.corePath = adapter;
    o.tempDir = test::freshDir(QStringLiteral("tmp"));
    o.systemProxy = SystemProxyKind::reg;
    const QString backendHost = QStringLiteral("127.0.0.1:%1").arg(backend.port());
    o.geoHost = backendHost;
    o.connectivityHost = backendHost;
    vpn = std::make_unique<VpnService>(o);
    // Holds a reference to *vpn, so it must be destroyed before the service or rebuilt along with
    // it.
    tray = std::make_unique<SystemTrayService>(std::make_shared<NoTray>(), *vpn, TrayHooks{});

    // Needed before showTab() loads the screen, whose QML depends on the registered types.
    registerQmlModule(&engine);
    window.resize(460, 780);
    window.setColor(Qt::white);
    window.show();
    // Mouse clicks and grabWindow() need a window that is really exposed, also on the offscreen
    // platform.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  void TearDown() override {
    // The screen goes first: its context holds plain pointers to api, vpn and tray, which must not
    // outlive them. The engine is a member and is destroyed later still.
    delete screen;
    screen = nullptr;
    delete notices;
    // Null when SetUp skipped or stopped early. Otherwise the core is shut down while api, which
    // the engine's backend calls use, is still alive.
    if (vpn) test::await(vpn->disconnect());
  }

  // "/home" with its collaborators, then its Servers tab; the notices area of the shell below.
  ServersTab* showTab() {
    Shell::instance().navigator()->replaceAll(QStringLiteral("/home"));
    QQmlComponent component(&engine, Navigator::screenUrl(QStringLiteral("/home")));
    // beginCreate builds the objects but leaves completion pending, so the context, parent and
    // size can be set before Component.onCompleted handlers run in completeCreate().
    QObject* object = component.beginCreate(engine.rootContext());
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    screen = qobject_cast<QQuickItem*>(object);
    auto* home = object->findChild<HomeScreen*>();
    EXPECT_NE(home, nullptr);
    if (!home) return nullptr;
    // The context is a child of home and is freed with it; the services inside remain owned by the
    // fixture.
    home->setContext(new ScreenContext({.api = api.get(), .vpn = vpn.get(), .tray = tray.get()}, home));
    screen->setParentItem(window.contentItem());
    screen->setSize(window.size());
    component.completeCreate();
    QQmlComponent area(&engine, QUrl(QStringLiteral("qrc:/VedovOZI/NoticesArea.qml")));
    notices = qobject_cast<QQuickItem*>(area.create());
    EXPECT_NE(notices, nullptr) << area.errorString().toStdString();
    if (notices) {
      // As the shell places it: in the window's overlay, above sheets.
      QQmlExpression overlayOf(qmlContext(screen), screen, QStringLiteral("Overlay.overlay"));
      // The attached property yields an overlay only for an item that is already in a window,
      // hence after setParentItem. If it yields none, the notices go into the plain content item.
      auto* overlay = overlayOf.evaluate().value<QQuickItem*>();
      EXPECT_NE(overlay, nullptr) << overlayOf.error().toString().toStdString();
      notices->setParentItem(overlay ? overlay : window.contentItem());
      notices->setWidth(window.width() - 32);
      notices->setX(16);
      // In the 460 by 780 window this gives y = 780 - 64 - 16 - 48 = 652, with a width of 428 and
      // margins of 16 on both sides.
      notices->setY(window.height() - 64 - 16 - 48);
      notices->setZ(1000);
    }
    // Clicking the tab is left until the home screen has finished loading.
    EXPECT_TRUE(test::waitUntil([&] { return !home->loading(); }));
    settle();
    click(item(QStringLiteral("navTab1")));
    ServersTab* tab = nullptr;
    test::waitUntil([&] {
      QQuickItem* list = findItem(screen, QStringLiteral("serverList"));
      // ServersTab is not an item, so findItem cannot return it. The loop climbs from the list
      // through its QObject parents and looks among the direct children of each. While the list
      // does not exist yet, the loop does not run and the next poll tries again.
      for (QObject* o = list; o && !tab; o = o->parent()) tab = o->findChild<ServersTab*>(QString(), Qt::FindDirectChildrenOnly);
      return tab != nullptr;
    });
    EXPECT_NE(tab, nullptr) << "the Servers tab did not load";
    return tab;
  }

  // Records a failure for a missing item but still returns null. Use it where the item must exist;
  // shown() is the quiet test for one that may be absent.
  QQuickItem* item(const QString& name) {
    QQuickItem* found = findItem(screen, name);
    EXPECT_NE(found, nullptr) << "no item " << name.toStdString();
    return found;
  }
  // An absent item counts as not shown. isVisible() also takes hidden ancestors into account, so
  // an item on a hidden page is not shown either.
  bool shown(const QString& name) {
    QQuickItem* found = findItem(screen, name);
    return found && found->isVisible();
  }
  // "opened" is true only once the enter transition has ended, and turns false as soon as the exit
  // transition begins. A popup that is no longer open may thus still be sliding away.
  bool popupOpen(const char* name) {
    QObject* popup = findPopup(screen, QString::fromLatin1(name));
    return popup && popup->property("opened").toBool();
  }

  void click(QQuickItem* target) {
    // A fatal assertion leaves only click(), not the calling test, which carries on with the
    // failure recorded.
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    // Goes through the window's own event delivery, so whatever lies on top receives the click. An
    // item of 100 by 40 at scene position (20, 600) is clicked at (70, 620).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  void typeKeys(const QString& text) {
    // Keys go to whatever has the focus. toLatin1() gives 0 for characters outside Latin-1, so
    // only plain text can be typed.
    for (QChar c : text) QTest::keyClick(&window, c.toLatin1());
    settle();
  }
  void screenshot(const QString& name) {
    // Lets short transitions and a palette change reach the screen before it is grabbed.
    settle(200);
    const QImage image = window.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  }
  static void settle(int ms = 30) {
    // The condition never holds, so the wait always lasts the full time. It is for animations that
    // offer nothing to poll.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(ms));
  }

  // The index forms object names such as "serverButton1", so tests do not depend on the order of
  // the catalogue. With equal names the first row wins.
  static int rowOf(ServersTab* tab, const QString& name) {
    const QVariantList rows = tab->servers();
    for (int i = 0; i < rows.size(); ++i)
      if (rows[i].toMap().value(QStringLiteral("name")).toString() == name) return i;
    ADD_FAILURE() << "no row " << name.toStdString();
    return -1;
  }

  // Opens the picker of the demo subscription server, filters it down to one node and picks it.
  // With `keyboard`, the node is chosen with Down and Enter from the filter field.
  void pick(ServersTab* tab, const QString& filter, const QString& node, const QString& shot = QString(),
            bool keyboard = false) {
    click(item(QStringLiteral("serverButton%1").arg(rowOf(tab, QStringLiteral("Local demo nodes")))));
    ASSERT_TRUE(test::waitUntil([&] { return popupOpen("nodePicker"); }));
    // Checked before and after typing: the count stays at all nodes of the server, while
    // pickerNodes() shrinks to those matching the filter.
    EXPECT_EQ(tab->pickerCount(), QStringLiteral("2 nodes"));
    QQuickItem* field = item(QStringLiteral("nodeFilter"));
    ASSERT_TRUE(field && field->hasActiveFocus()) << "the filter takes the keyboard when the picker opens";
    typeKeys(filter);
    // Fatal, because the next line reads element 0, and "nodeRow0" must be the wanted node when it
    // is clicked.
    ASSERT_EQ(tab->pickerNodes().size(), 1);
    EXPECT_EQ(tab->pickerNodes()[0].toMap()["name"].toString(), node);
    EXPECT_EQ(tab->pickerCount(), QStringLiteral("2 nodes"));
    if (!shot.isEmpty()) screenshot(shot);
    if (keyboard) {
      // Down moves the focus from the filter field to the list, where Return then picks the
      // current row.
      QTest::keyClick(&window, Qt::Key_Down);
      settle();
      EXPECT_TRUE(item(QStringLiteral("nodeList"))->hasActiveFocus());
      QTest::keyClick(&window, Qt::Key_Return);
      settle();
    } else {
      click(item(QStringLiteral("nodeRow0")));
    }
    ASSERT_TRUE(test::waitUntil([&] { return !popupOpen("nodePicker"); }));
  }

  QString v2ray, adapter;
  // Members are destroyed in reverse order: window and engine first, then tray, vpn, ssNode and
  // api, with the backend near the end. Each thus outlives those declared below it that use it.
  test::BackendFixture backend;
  std::shared_ptr<Preferences> prefs;
  std::unique_ptr<ApiService> api;
  std::unique_ptr<DemoNodeServer> ssNode;
  std::unique_ptr<VpnService> vpn;
  std::unique_ptr<SystemTrayService> tray;
  QQmlEngine engine;
  QQuickWindow window;
  // Created by showTab() and deleted in TearDown; both stay null in a test that never shows the
  // tab.
  QQuickItem* screen = nullptr;
  QQuickItem* notices = nullptr;
};

// The stages build on each other: each connection is ended before the next node is picked, and the
// saved file of the later stages is the one that the replace question is about.
TEST_F(ServersUiTest, ConnectsThroughThePickerShowsTheLiveBarAndSavesAConfiguration) {
  ServersTab* tab = showTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return tab->loaded(); }));
  // Gives the bar time to appear by mistake; a check made at once could pass before anything was
  // drawn.
  settle(100);
  EXPECT_FALSE(shown(QStringLiteral("statusBar")));
  EXPECT_TRUE(shown(QStringLiteral("serverRow0")));
  EXPECT_TRUE(shown(QStringLiteral("serverRow1")));
  screenshot(QStringLiteral("servers-list"));

  // Connect on the demo subscription server, through the picker filtered to its Shadowsocks node.
  pick(tab, QStringLiteral("shadow"), QStringLiteral("Local Shadowsocks"), QStringLiteral("servers-picker"));
  ASSERT_TRUE(test::waitUntil([&] { return vpn->status().phase == VpnPhase::connected; }, 30s))
      << VpnLog::dump().toStdString();
  ASSERT_TRUE(test::waitUntil(
      [&] { return item(QStringLiteral("statusTitle"))->property("text").toString() ==
                   QStringLiteral("Connected \u00b7 Local Shadowsocks"); }));
  // The clock runs: the first small line changes with the engine's ticker.
  const QString first = item(QStringLiteral("statusSpeeds"))->property("text").toString();
  ASSERT_TRUE(first.contains(QStringLiteral("\u2193"))) << first.toStdString();
  // Only the first eight characters are compared, so a change in the speed figures further along
  // does not pass for a running clock.
  ASSERT_TRUE(test::waitUntil(
      [&] { return item(QStringLiteral("statusSpeeds"))->property("text").toString().left(8) != first.left(8); },
      5s));
  ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("statusExit")); }, 30s))
      << vpn->status().error.value_or(QString()).toStdString();
  EXPECT_TRUE(shown(QStringLiteral("disconnectButton")));
  EXPECT_TRUE(shown(QStringLiteral("copyDiagnosticsButton")));
  EXPECT_TRUE(shown(QStringLiteral("testTrayButton")));
  EXPECT_FALSE(shown(QStringLiteral("statusErrorText")));
  screenshot(QStringLiteral("servers-connected"));

  click(item(QStringLiteral("copyDiagnosticsButton")));
  ASSERT_TRUE(test::waitUntil([] {
    return QGuiApplication::clipboard()->text().startsWith(QStringLiteral("--- VedovOZI diagnostics "));
  }));
  // The line breaks at both ends make this match a whole line and not part of a longer one.
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(
      QStringLiteral("\nphase: connected \u00b7 node: Local Shadowsocks\n")));

  click(item(QStringLiteral("disconnectButton")));
  ASSERT_TRUE(test::waitUntil([&] { return vpn->status().phase == VpnPhase::disconnected; }, 20s));
  ASSERT_TRUE(test::waitUntil([&] { return !shown(QStringLiteral("statusBar")); }));

  // A node with no server behind it: connected, but the bar says the node cannot be reached.
  pick(tab, QStringLiteral("vmess"), QStringLiteral("Local VMess"), QString(), true);
  ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("statusErrorText")); }, 40s))
      << VpnLog::dump().toStdString();
  const QString error = item(QStringLiteral("statusErrorText"))->property("text").toString();
  EXPECT_TRUE(error.startsWith(QStringLiteral("Node unreachable"))) << error.toStdString();
  EXPECT_TRUE(shown(QStringLiteral("disconnectButton")));
  // In the error state the diagnostics button gives way to "copyErrorButton", which copies just
  // the message shown.
  EXPECT_FALSE(shown(QStringLiteral("copyDiagnosticsButton")));
  screenshot(QStringLiteral("servers-error"));
  click(item(QStringLiteral("copyErrorButton")));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), error);
  click(item(QStringLiteral("disconnectButton")));
  ASSERT_TRUE(test::waitUntil([&] { return vpn->status().phase == VpnPhase::disconnected; }, 20s));

  // "Config" on the demo WireGuard server, then "Save .conf file".
  const QString config = QStringLiteral("serverButton%1").arg(rowOf(tab, QStringLiteral("Frankfurt WireGuard")));
  ASSERT_TRUE(test::waitUntil([&] { return shown(config); }));
  click(item(config));
  ASSERT_TRUE(test::waitUntil([&] { return popupOpen("configSheet"); }));
  EXPECT_TRUE(shown(QStringLiteral("speedChip")));
  screenshot(QStringLiteral("servers-config"));
  click(item(QStringLiteral("saveConfigButton")));
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // The test overwrites this file by hand further down, so the path must not be the user's real
  // documents directory.
  ASSERT_TRUE(documents.startsWith(test::sandboxRoot())) << "documents must be inside the test's HOME";
  // The name is built from the server's, with its space turned into an underscore.
  const QString file = documents + QStringLiteral("/VedovOZI_Frankfurt_WireGuard.conf");
  ASSERT_TRUE(QFileInfo::exists(file));
  ServerModel wg;
  for (const ServerModel& server : test::await(api->servers()))
    if (server.id == QLatin1String("demo-wg")) wg = server;
  // Requests the configuration again and compares it with the file, which shows that it was saved
  // unchanged.
  const ConfigResult sent = test::await(api->serverConfig(wg));
  EXPECT_EQ(QString::fromUtf8(test::readFile(file)), sent.config);
  EXPECT_TRUE(popupOpen("configSheet")) << "the sheet stays open after a save";
  // The notice shows above the open sheet, once the earlier ones have had their time.
  QObject* noticeText = notices ? notices->findChild<QObject*>(QStringLiteral("noticeText")) : nullptr;
  ASSERT_NE(noticeText, nullptr);
  // Notices take turns, hence the generous limit.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return noticeText->property("text").toString() ==
               QStringLiteral("Saved to ") + QDir::toNativeSeparators(file);
      },
      30s));
  screenshot(QStringLiteral("servers-config-saved"));

  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(test::waitUntil([&] { return !tab->configOpen(); })) << "Escape dismisses the sheet";

  // Opened again, a save finds the file there: the user is asked first, and "Cancel" keeps it.
  // The question is a popup of its own in the window's overlay.
  auto question = [&](const char* name) {
    // Searches the whole window, since the overlay is not below the screen. Null for an absent or
    // hidden button lets the same lambda serve as a condition and as the click target.
    QQuickItem* found = findItem(window.contentItem(), QString::fromLatin1(name));
    return found && found->isVisible() ? found : nullptr;
  };
  settle(500);  // the sheet's slide out
  click(item(config));
  ASSERT_TRUE(test::waitUntil([&] { return popupOpen("configSheet"); }));
  {
    // The inner scope closes and flushes the file before the save is clicked. The text differs
    // from the configuration, so a later read tells a kept file from a replaced one.
    QFile changed(file);
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    changed.write("edited by hand\n");
  }
  click(item(QStringLiteral("saveConfigButton")));
  ASSERT_TRUE(test::waitUntil([&] { return tab->replaceDialogOpen(); }));
  ASSERT_TRUE(test::waitUntil([&] { return question("replaceCancelButton") != nullptr; }));
  settle(400);
  screenshot(QStringLiteral("servers-config-replace"));
  click(question("replaceCancelButton"));
  ASSERT_TRUE(test::waitUntil([&] { return !tab->replaceDialogOpen() && !question("replaceCancelButton"); }));
  // The sheet is still open after "Cancel", so the save button is clicked again without reopening
  // it.
  EXPECT_EQ(test::readFile(file), QByteArray("edited by hand\n"));
  click(item(QStringLiteral("saveConfigButton")));
  ASSERT_TRUE(test::waitUntil([&] { return question("replaceConfirmButton") != nullptr; }));
  settle(400);
  click(question("replaceConfirmButton"));
  // Polled, as the write follows the confirmation; equality also proves that nothing of the
  // hand-made text remains.
  ASSERT_TRUE(test::waitUntil([&] { return QString::fromUtf8(test::readFile(file)) == sent.config; }));
  EXPECT_TRUE(popupOpen("configSheet")) << "the sheet stays open";
}

// A node that dies while connected: the status bar and the dashboard's card say "Connection lost"
// with the reason and what the client does, in the light and the dark palette; with automatic
// reconnection, the countdown and "Cancel".
TEST_F(ServersUiTest, ALostConnectionShowsInTheBarAndOnTheCardInLightAndDark) {
  // The service reads the policy through this shared object whenever it calls lossPolicy, so
  // assigning to *policy later changes the behaviour without building a new service.
  auto policy = std::make_shared<LossPolicy>();
  VpnServiceOptions o = vpn->options();
  // Short timings keep the test quick: one interval, one confirmation and one tunnel timeout add
  // up to 1 + 0.3 + 3 = 4.3 seconds, well inside the 15 seconds allowed for the loss to show.
  o.watchInterval = 1000ms;
  o.watchConfirmDelay = 300ms;
  o.tunnelTimeout = 3000ms;
  o.reconnectUnit = 1000ms;
  o.lossPolicy = [policy] { return *policy; };
  // The tray refers to the old service and has to go first. The swap must also precede showTab(),
  // which hands plain pointers to both over to the screen.
  tray.reset();
  vpn = std::make_unique<VpnService>(o);
  tray = std::make_unique<SystemTrayService>(std::make_shared<NoTray>(), *vpn, TrayHooks{});
  AppSettings::instance().setTheme(ThemeChoice::light);

  ServersTab* tab = showTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return tab->loaded(); }));
  pick(tab, QStringLiteral("shadow"), QStringLiteral("Local Shadowsocks"));
  ASSERT_TRUE(test::waitUntil([&] { return vpn->status().phase == VpnPhase::connected; }, 30s))
      << VpnLog::dump().toStdString();

  // Only the node's server dies; the client's own core is left running, so the loss has to be
  // noticed by the watch.
  ssNode->process.kill();
  ssNode->process.waitForFinished(3000);
  ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("statusLoss")); }, 15s)) << VpnLog::dump().toStdString();
  EXPECT_EQ(item(QStringLiteral("statusTitle"))->property("text").toString(),
            QStringLiteral("Connection lost \u00b7 Local Shadowsocks"));
  EXPECT_EQ(item(QStringLiteral("statusLoss"))->property("text").toString(),
            QStringLiteral("The node stopped answering. Still checking; disconnect to go back to your own proxy "
                           "settings."));
  EXPECT_TRUE(shown(QStringLiteral("disconnectButton")));
  EXPECT_FALSE(shown(QStringLiteral("cancelReconnectButton"))) << "nothing to cancel without reconnection";
  EXPECT_FALSE(shown(QStringLiteral("statusSpeeds")));
  screenshot(QStringLiteral("servers-lost-light"));
  // The palette changes on the live screen, so the second picture shows the same state without a
  // new connection.
  AppSettings::instance().setTheme(ThemeChoice::dark);
  screenshot(QStringLiteral("servers-lost-dark"));

  // With reconnection: a new connect to the dead node comes up, is found lost, and waits.
  click(item(QStringLiteral("disconnectButton")));
  ASSERT_TRUE(test::waitUntil([&] { return vpn->status().phase == VpnPhase::disconnected; }, 20s));
  *policy = LossPolicy{true, true};
  pick(tab, QStringLiteral("shadow"), QStringLiteral("Local Shadowsocks"));
  // Two or more units left, each of 1 second here, leave time to see the button and the countdown
  // before the next attempt starts.
  ASSERT_TRUE(test::waitUntil(
      [&] { return vpn->status().phase == VpnPhase::lost && vpn->status().reconnectIn >= 2; }, 40s))
      << VpnLog::dump().toStdString();
  ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("cancelReconnectButton")); }));
  EXPECT_TRUE(item(QStringLiteral("statusLoss"))->property("text").toString().contains(QStringLiteral("Reconnecting in ")));
  screenshot(QStringLiteral("servers-reconnecting-dark"));
  AppSettings::instance().setTheme(ThemeChoice::light);
  screenshot(QStringLiteral("servers-reconnecting-light"));

  // The dashboard's card shows the same state.
  click(item(QStringLiteral("navTab0")));
  ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("lossPanel")); }, 10s));
  EXPECT_TRUE(item(QStringLiteral("lossText"))->property("text").toString().startsWith(QStringLiteral("Connection lost: ")));
  screenshot(QStringLiteral("dashboard-reconnecting-light"));
  AppSettings::instance().setTheme(ThemeChoice::dark);
  screenshot(QStringLiteral("dashboard-reconnecting-dark"));

  // "Cancel" on the card: no more attempts; the card says so and still offers Disconnect.
  ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("cancelReconnectButton")); }, 10s));
  click(item(QStringLiteral("cancelReconnectButton")));
  // Asks the watch itself, so that the cancellation is confirmed in the engine before the card's
  // wording is checked.
  ASSERT_TRUE(test::waitUntil([&] { return !vpn->watch().reconnecting(); }));
  ASSERT_TRUE(test::waitUntil([&] {
    return item(QStringLiteral("lossText"))->property("text").toString().endsWith(
        QStringLiteral("Reconnection cancelled; disconnect to end it."));
  }));
  EXPECT_FALSE(shown(QStringLiteral("cancelReconnectButton")));
  EXPECT_TRUE(shown(QStringLiteral("disconnectButton")));
  screenshot(QStringLiteral("dashboard-lost-dark"));
  AppSettings::instance().setTheme(ThemeChoice::light);
  screenshot(QStringLiteral("dashboard-lost-light"));
  // The theme belongs to a process-wide object, so it is put back for tests that run afterwards.
  AppSettings::instance().setTheme(ThemeChoice::system);
}

}  // namespace
}  // namespace vedovozi
