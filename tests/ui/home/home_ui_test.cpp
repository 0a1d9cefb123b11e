// The home screen in a real window, against the reference backend in this process: the three
// subscription states, the badge, keyboard use, the picker with real latency results, and end to
// end: sign in with the demo account, connect with the real core (the v2ray-backed adapter) to a
// demo node, fetch a file through 127.0.0.1:10809, watch the card's total grow and the tray's
// tooltip name the node, disconnect. Screenshots go to <build>/screenshots/.
#include <gtest/gtest.h>

#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/screens/home/connection_picker.h"
#include "app/screens/home/dashboard_data.h"
#include "app/screens/home/dashboard_tab.h"
#include "app/screens/home/home_screen.h"
#include "app/screens/signin/login_screen.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/screens/home/vpn_state.h"
#include "app/services/server_preference.h"
#include "app/services/session.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/qml_module.h"
#include "app/shell/shell.h"
#include "backend/store.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/client_look.h"
#include "tests/support/test_protection.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;
using test::BackendFixture;
using test::Fault;

const std::string kEmail = "demo@vedovozi.local";
const std::string kPassword = "demo pass 42";

QString screenshotDir() {
  const QString dir =
      qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  return dir;
}

Fault sealed(std::string payload, int status = 200) {
  Fault f;
  f.status = status;
  f.body = std::move(payload);
  f.sealBody = true;
  return f;
}

void settle(int ms = 30) {
  test::waitUntil([] { return false; }, std::chrono::milliseconds(ms));
}

class RecordingFacility : public TrayFacility {
 public:
  QCoro::Task<bool> create(QString, QString, QString t) override {
    tooltip = t;
    co_return true;
  }
  void setTooltip(const QString& t) override { tooltip = t; }
  QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items, std::function<void(TrayAction)> onClick) override {
    menu = std::move(items);
    click = std::move(onClick);
    co_return;
  }
  QCoro::Task<void> popUpContextMenu() override { co_return; }
  void setEventHandler(std::function<void(QString)>) override {}
  // A click on the menu entry with this label, as the menu would make it; false when not offered.
  bool choose(const QString& label) {
    for (const TrayMenuItem& item : menu)
      if (!item.separator && item.enabled && item.label == label && click) {
        click(item.action);
        return true;
      }
    return false;
  }
  QString tooltip;
  QList<TrayMenuItem> menu;
  std::function<void(TrayAction)> click;
};

// The engine's backend calls through the signed-in ApiService.
class ApiBackend : public VpnBackend {
 public:
  explicit ApiBackend(ApiService& api) : _api(api) {}
  QCoro::Task<void> registerDevice() override { co_await _api.registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override { co_await _api.reportUsage(up, down); }

 private:
  ApiService& _api;
};

class HomeWindow {
 public:
  HomeWindow() {
    registerQmlModule(&_engine);
    _window.resize(460, 820);
    _window.setColor(Qt::white);
    _window.show();
    _window.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&_window));
  }
  ~HomeWindow() { delete _screen; }

  template <typename Model>
  Model* show(const QString& file, const std::function<void(Model*)>& inject) {
    delete _screen;
    _screen = nullptr;
    QQmlComponent component(&_engine, QUrl(QStringLiteral("qrc:/VedovOZI/") + file));
    QObject* object = component.beginCreate(_engine.rootContext());
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    _screen = qobject_cast<QQuickItem*>(object);
    Model* model = object->findChild<Model*>();
    EXPECT_NE(model, nullptr);
    if (model) inject(model);
    _screen->setParentItem(_window.contentItem());
    _screen->setSize(_window.size());
    component.completeCreate();
    settle();
    return model;
  }

  // Any item of the window by object name (the picker lives in the window's overlay).
  QQuickItem* find(const QString& name) const {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->objectName() == name) return item;
      for (QQuickItem* child : item->childItems())
        if (QQuickItem* hit = walk(child)) return hit;
      return nullptr;
    };
    return walk(_window.contentItem());
  }
  QQuickItem* item(const char* name) const {
    QQuickItem* found = find(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no item " << name;
    return found;
  }
  bool visible(const char* name) const {
    QQuickItem* found = find(QString::fromLatin1(name));
    return found && found->isVisible();
  }
  QString text(const char* name) const {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  bool waitVisible(const char* name, std::chrono::milliseconds time = 10s) {
    return test::waitUntil([&] { return visible(name); }, time);
  }

  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible());
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle(60);
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(&_window, k, mods);
    settle(60);
  }
  void typeKeys(const QString& text) {
    for (QChar c : text) QTest::keyClick(&_window, c.toLatin1());
    settle();
  }
  QQuickItem* focused() const { return _window.activeFocusItem(); }
  // The accessible name of the focused control, or its object name.
  QString focusName() const {
    QQuickItem* f = focused();
    return f ? f->objectName() : QString();
  }

  void screenshot(const QString& name) {
    settle(450);  // sheet slides and bars come to rest
    const QImage image = _window.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  }

 private:
  QQmlEngine _engine;
  QQuickWindow _window;
  QQuickItem* _screen = nullptr;
};

class HomeUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useClientLook(); }

  void SetUp() override {
    VpnLog::resetForTests();
    DeviceIdentity::resetForTests();
    DashboardTabData::reset();
    Shell::instance().resetForTests();
    const QString dir = test::freshDir(QStringLiteral("homeui"));
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    session = std::make_shared<SessionStore>(
        prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    test::await(api->init());
    ServerPreferenceStore store(prefs);
    test::await(store.save(ServerPreferenceStore::kDevelopment, QString::fromStdString(backend.baseUrl()),
                           backend.port()));
    backend.seedDemo();
    backend.createUser(kEmail, kPassword, "Demo User");
  }
  void TearDown() override {
    DashboardTabData::reset();
    DeviceIdentity::resetForTests();
  }

  void makeVpn(VpnServiceOptions options) {
    options.preferences = prefs;
    vpn = std::make_unique<VpnService>(options);
    facility = std::make_shared<RecordingFacility>();
    tray = std::make_unique<SystemTrayService>(facility, *vpn, TrayHooks{});
    test::await(tray->init());
  }
  void makeVpn() {
    VpnServiceOptions options;
    options.systemProxy = SystemProxyKind::none;
    options.backend = std::make_shared<ApiBackend>(*api);
    makeVpn(options);
  }
  void signIn() {
    test::await(api->setServerUrl(QString::fromStdString(backend.baseUrl())));
    test::await(api->login(QString::fromStdString(kEmail), QString::fromStdString(kPassword)));
  }

  // This test's backend client, VPN service, tray and preference store as they are now; the shell's
  // navigator and notices.
  ScreenContext* screenContext() {
    contexts.push_back(std::make_unique<ScreenContext>(
        ScreenContext::Parts{.api = api.get(), .vpn = vpn.get(), .tray = tray.get(), .preferences = prefs}));
    return contexts.back().get();
  }

  HomeScreen* showHome(HomeWindow& window) {
    Shell::instance().navigator()->replaceAll(QStringLiteral("/home"));
    return window.show<HomeScreen>(QStringLiteral("HomeScreen.qml"),
                                   [&](HomeScreen* m) { m->setContext(screenContext()); });
  }
  DashboardTab* dashboardOf(HomeWindow& window) {
    QQuickItem* loader = window.find(QStringLiteral("tabLoader"));
    QQuickItem* tab = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    return tab ? tab->findChild<DashboardTab*>() : nullptr;
  }
  bool waitDashboard(HomeWindow& window) {
    return test::waitUntil(
        [&] {
          DashboardTab* d = dashboardOf(window);
          return d && !d->loading() && !d->connections().isEmpty();
        },
        10s);
  }

  BackendFixture backend;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<SessionStore> session;
  std::unique_ptr<ApiService> api;
  std::unique_ptr<VpnService> vpn;
  std::shared_ptr<RecordingFacility> facility;
  std::unique_ptr<SystemTrayService> tray;
  std::vector<std::unique_ptr<ScreenContext>> contexts;
};

TEST_F(HomeUiTest, SubscriptionStatesBadgeRetryAndTabs) {
  makeVpn();
  signIn();
  HomeWindow window;

  // No subscription: the blue banner, no badge, the WireGuard entry alone (empty node list).
  HomeScreen* home = showHome(window);
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return !home->loading(); }, 10s));
  ASSERT_TRUE(waitDashboard(window));
  EXPECT_TRUE(window.visible("noSubscriptionBanner"));
  EXPECT_FALSE(window.visible("pendingBanner"));
  EXPECT_FALSE(window.visible("devicesBadge"));
  EXPECT_EQ(window.text("greeting"), QStringLiteral("Welcome, Demo User"));
  EXPECT_EQ(window.text("cardLine"), QStringLiteral("Frankfurt WireGuard  •  WireGuard"));
  window.screenshot(QStringLiteral("home-no-subscription"));

  // Pending: the orange banner with the plan's name and period.
  backend.requestSubscription(kEmail, "premium", "halfyear");
  home->refresh();
  ASSERT_TRUE(test::waitUntil([&] { return !home->loading(); }, 10s));
  ASSERT_TRUE(window.waitVisible("pendingBanner"));
  EXPECT_EQ(window.item("pendingBanner")->property("message").toString(),
            QStringLiteral("Your Premium (6 Months) request is awaiting activation by the administrator."));
  window.screenshot(QStringLiteral("home-pending"));

  // Active with usage: the subscription card, the usage card, the badge.
  backend.activateSubscription(kEmail, "basic", "monthly");
  backend.injectFault(
      "/me", sealed(R"({"user":{"id":"u","email":"demo@vedovozi.local","full_name":"Demo User"},
        "subscription":{"id":"s","plan_name":"Basic","period":"monthly","status":"active","speed_mbps":50,
          "data_limit_gb":50,"device_limit":5,"expires_at":"2026-01-17T20:00:00Z"},
        "devices_used":3,"stripe_enabled":false,
        "data_usage":{"used_bytes":12345678901,"limit_gb":50,"over_limit":false,"resets_at":"2027-01-01T00:00:00Z"}})"));
  home->refresh();
  ASSERT_TRUE(test::waitUntil([&] { return !home->loading(); }, 10s));
  ASSERT_TRUE(waitDashboard(window));
  EXPECT_TRUE(window.visible("subscriptionCard"));
  EXPECT_TRUE(window.visible("devicesBadge"));
  EXPECT_EQ(home->badgeText(), QStringLiteral("3/5"));
  EXPECT_EQ(window.text("subscriptionUsage"), QStringLiteral("12.35 GB of 50 GB used"));
  EXPECT_EQ(window.text("usageHeader"), QStringLiteral("12.35 / 50 GB"));
  EXPECT_EQ(window.text("usagePercent"), QStringLiteral("24.7% used"));
  // The subscription's own server comes first, so the default connection is a node.
  EXPECT_EQ(window.text("cardLine"), QStringLiteral("Local Shadowsocks  •  SS"));
  window.screenshot(QStringLiteral("home-active-usage"));

  // A failed refresh: the message and "Retry"; Retry brings the tab back.
  backend.injectFault("/me", sealed(R"({"ok":false,"message":"Service is resting"})", 500));
  home->refresh();
  ASSERT_TRUE(window.waitVisible("homeError"));
  EXPECT_EQ(window.text("homeErrorText"), QStringLiteral("Service is resting"));
  window.screenshot(QStringLiteral("home-error"));
  window.click(window.item("retryButton"));
  ASSERT_TRUE(waitDashboard(window));

  // Tabs by click; a tab not built yet shows its name.
  window.click(window.item("navTab3"));
  EXPECT_EQ(home->tab(), 3);
  window.click(window.item("navTab0"));
  EXPECT_EQ(home->tab(), 0);
  ASSERT_TRUE(waitDashboard(window));
}

TEST_F(HomeUiTest, AnOptionalUpdateIsOfferedOnceAfterTheFirstFrame) {
  makeVpn();
  signIn();
  HomeWindow window;
  Shell::instance().navigator()->replaceAll(QStringLiteral("/home"));
  HomeScreen* home = window.show<HomeScreen>(QStringLiteral("HomeScreen.qml"), [&](HomeScreen* m) {
    m->setContext(screenContext());
    m->setOptionalUpdate(QVariantMap{{QStringLiteral("updateAvailable"), true},
                                     {QStringLiteral("mandatory"), false},
                                     {QStringLiteral("version"), QStringLiteral("9.9.9")},
                                     {QStringLiteral("notes"), QStringLiteral("Faster connects")},
                                     {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:1/u.zip")}});
  });
  ASSERT_NE(home, nullptr);
  QQuickItem* loader = window.item("optionalUpdateLoader");
  auto dialog = [&] { return loader ? loader->property("item").value<QObject*>() : nullptr; };
  ASSERT_TRUE(test::waitUntil([&] { return dialog() && dialog()->property("opened").toBool(); }, 5s));
  EXPECT_EQ(dialog()->property("update").toMap().value(QStringLiteral("version")), QStringLiteral("9.9.9"));
  ASSERT_TRUE(waitDashboard(window));
  window.screenshot(QStringLiteral("home-optional-update"));
  window.key(Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return !dialog()->property("visible").toBool(); }, 3s));
  // Later frames (a refresh redraws everything) open nothing again.
  home->refresh();
  ASSERT_TRUE(waitDashboard(window));
  settle(300);
  EXPECT_FALSE(dialog()->property("visible").toBool());
}

TEST_F(HomeUiTest, KeyboardReachesEveryControlAndThePickerMeasuresLatency) {
  backend.activateSubscription(kEmail, "standard", "monthly");
  makeVpn();
  signIn();
  // One demo node answers on loopback; the other's fixed port is replaced by a closed one.
  QTcpServer open;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
  const Json demo = backend.store().demoNodes();
  backend::NodeSpec ss;
  ss.id = "demo-ss";
  ss.serverId = "demo-sub";
  ss.name = "Local Shadowsocks";
  ss.outbound = Json::parse(R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1",
      "method":"aes-128-gcm"}]}})");
  ss.outbound["settings"]["servers"][0]["port"] = open.serverPort();
  ss.outbound["settings"]["servers"][0]["password"] = demo["nodes"][0]["password"];
  ss.sort = 1;
  backend.store().addNode(ss);
  backend::NodeSpec vm = ss;
  vm.id = "demo-vmess";
  vm.name = "Local VMess";
  vm.outbound = Json::parse(R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1"}]}})");
  vm.outbound["settings"]["vnext"][0]["port"] = test::freeLoopbackPort();
  vm.sort = 2;
  backend.store().addNode(vm);

  HomeWindow window;
  HomeScreen* home = showHome(window);
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(waitDashboard(window));
  DashboardTab* dash = dashboardOf(window);

  // Tab walks the controls in reading order: the app bar's Settings, the card's header, Change,
  // Connect, then the bottom navigation; Space on a tab entry selects it.
  QStringList order;
  for (int i = 0; i < 9; ++i) {
    window.key(Qt::Key_Tab);
    order << window.focusName();
  }
  const QStringList expected = {QStringLiteral("settingsButton"), QStringLiteral("renewButton"),
                                QStringLiteral("cardHeader"),
                                QStringLiteral("changeButton"),  QStringLiteral("connectButton"),
                                QStringLiteral("navTab0"),       QStringLiteral("navTab1"),
                                QStringLiteral("navTab2"),       QStringLiteral("navTab3")};
  EXPECT_EQ(order, expected);
  // Each control is named for assistive technology.
  QAccessible::setActive(true);
  const struct {
    const char* item;
    const char* name;
  } names[] = {{"settingsButton", "Settings"},
               {"renewButton", "Renew"},
               {"cardHeader", "Current Connection, Local Shadowsocks  •  SS"},
               {"changeButton", "Change"},
               {"connectButton", "Connect"},
               {"navTab0", "Home"},
               {"navTab2", "Devices, 0/3"}};
  for (const auto& n : names) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(window.item(n.item));
    ASSERT_NE(a, nullptr) << n.item;
    EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(n.name)) << n.item;
  }
  // Space on a navigation entry selects its tab.
  window.item("navTab1")->forceActiveFocus(Qt::TabFocusReason);
  window.key(Qt::Key_Space);
  EXPECT_EQ(home->tab(), 1);
  window.item("navTab0")->forceActiveFocus(Qt::TabFocusReason);
  window.key(Qt::Key_Return);
  EXPECT_EQ(home->tab(), 0);
  ASSERT_TRUE(waitDashboard(window));
  dash = dashboardOf(window);

  // Enter on the header opens the picker; Escape closes it.
  window.item("cardHeader")->forceActiveFocus(Qt::TabFocusReason);
  window.key(Qt::Key_Return);
  ASSERT_TRUE(window.waitVisible("connectionList", 3s));
  window.key(Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return !window.visible("connectionList"); }, 3s));

  // "Change" opens it again; "Test All" measures each entry in turn.
  window.click(window.item("changeButton"));
  ASSERT_TRUE(window.waitVisible("testAllButton", 3s));
  settle(400);
  window.click(window.item("testAllButton"));
  ConnectionPicker* picker = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (ConnectionPicker* p : window.find(QStringLiteral("connectionList"))->window()->findChildren<ConnectionPicker*>())
          picker = p;
        return picker && picker->results().size() == 3 &&
               !picker->results().values().contains(QStringLiteral("testing"));
      },
      15s));
  const QMap<QString, QString> results = picker->results();
  EXPECT_TRUE(results.value(QStringLiteral("demo-sub_node_0")).endsWith(QStringLiteral(" ms")));
  EXPECT_EQ(results.value(QStringLiteral("demo-sub_node_1")), QStringLiteral("failed"));
  EXPECT_EQ(results.value(QStringLiteral("demo-wg_wg")), QStringLiteral("n/a"));
  // The walk measured and chose nothing: the user's current entry stays, its tile marked.
  EXPECT_EQ(dash->currentId(), QStringLiteral("demo-sub_node_0"));
  window.screenshot(QStringLiteral("home-picker-latency"));

  // A tap on another tile makes it current and closes the sheet after its slide.
  window.click(window.item("tile2"));
  ASSERT_TRUE(test::waitUntil([&] { return !window.visible("connectionList"); }, 3s));
  EXPECT_EQ(dash->currentId(), QStringLiteral("demo-wg_wg"));
  EXPECT_EQ(SelectedConnectionStore(prefs).load(dash->account()), QStringLiteral("demo-wg_wg"));
}

TEST_F(HomeUiTest, EndToEndSignInConnectFetchThroughTheProxyAndDisconnect) {
  const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
  const QString adapter = test::binDir() + QStringLiteral("/xray-adapter/xray");
  if (v2ray.isEmpty() || !QFileInfo::exists(adapter)) GTEST_SKIP() << "v2ray or the xray adapter is not available";
  backend.activateSubscription(kEmail, "standard", "monthly");
  vpntest::setRegistry(vpntest::userRegistry(vpntest::UserProxy::enabledCorp));

  // The demo's Shadowsocks node, on a port of its own.
  const Json demo = backend.store().demoNodes();
  const std::string password = demo["nodes"][0]["password"];
  // The demo's Shadowsocks node on a free port, so this test never meets a demo run on the machine.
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

  VpnServiceOptions o;
  o.backend = std::make_shared<ApiBackend>(*api);
  o.corePath = adapter;
  o.tempDir = test::freshDir(QStringLiteral("tmp"));
  o.systemProxy = SystemProxyKind::reg;
  const QString backendHost = QStringLiteral("127.0.0.1:%1").arg(backend.port());
  o.geoHost = backendHost;
  o.connectivityHost = backendHost;
  makeVpn(o);
  test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));

  HomeWindow window;
  // Sign in with the demo account on the login screen.
  Shell::instance().navigator()->replaceAll(QStringLiteral("/login"));
  LoginScreen* login = window.show<LoginScreen>(QStringLiteral("LoginScreen.qml"),
                                                [&](LoginScreen* m) { m->setContext(screenContext()); });
  ASSERT_NE(login, nullptr);
  login->setEmail(QString::fromStdString(kEmail));
  login->setPassword(QString::fromStdString(kPassword));
  window.click(window.item("loginButton"));
  ASSERT_TRUE(test::waitUntil(
      [&] { return Shell::instance().navigator()->current() == QStringLiteral("/home"); }, 10s));

  HomeScreen* home = showHome(window);
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(waitDashboard(window));
  DashboardTab* dash = dashboardOf(window);
  EXPECT_TRUE(window.visible("subscriptionCard"));
  EXPECT_EQ(dash->currentId(), QStringLiteral("demo-sub_node_0"));
  EXPECT_EQ(window.text("cardLine"), QStringLiteral("Local Shadowsocks  •  SS"));

  // The card follows the state from the first status on: Disconnect already while connecting.
  window.click(window.item("connectButton"));
  ASSERT_TRUE(window.waitVisible("disconnectButton", 5s));
  ASSERT_TRUE(test::waitUntil([&] { return VpnState::of(*vpn).connected(); }, 30s)) << VpnLog::dump().toStdString();
  EXPECT_TRUE(window.visible("trafficPanel"));
  EXPECT_TRUE(window.visible("disconnectButton"));
  EXPECT_FALSE(window.visible("connectButton"));
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Connected: Local Shadowsocks"));

  // A file of known size through the local HTTP inbound.
  constexpr std::size_t kSize = 2'000'000;
  std::string payload(kSize, 'v');
  vpntest::LocalHttp files;
  files.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  httplib::Client client("127.0.0.1", files.port());
  client.set_proxy("127.0.0.1", 10809);
  client.set_read_timeout(30, 0);
  auto res = client.Get("/file");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body.size(), kSize);

  // The card's total follows the engine's live ticker.
  QQuickItem* total = window.item("totalItem");
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const QString value = total->property("value").toString();
        return value.endsWith(QStringLiteral(" MB")) && value.section(QLatin1Char(' '), 0, 0).toDouble() >= 2.0;
      },
      10s))
      << total->property("value").toString().toStdString();
  window.screenshot(QStringLiteral("home-connected-traffic"));

  // The connect registered this device: the badge follows without a refresh.
  ASSERT_TRUE(test::waitUntil([&] { return home->badgeText() == QLatin1String("1/3"); }, 10s))
      << home->badgeText().toStdString();

  // Disconnect from the tray's menu: the dashboard did nothing, and its buttons follow at once.
  ASSERT_TRUE(test::waitUntil([&] { return facility->choose(QStringLiteral("Disconnect")); }, 5s));
  ASSERT_TRUE(window.waitVisible("connectButton", 20s));
  EXPECT_FALSE(window.visible("disconnectButton"));
  EXPECT_FALSE(window.visible("trafficPanel"));
  EXPECT_EQ(vpn->status().phase, VpnPhase::disconnected);
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Disconnected"));
  EXPECT_EQ(vpntest::registry(), vpntest::userRegistry(vpntest::UserProxy::enabledCorp));
}

}  // namespace
}  // namespace vedovozi
