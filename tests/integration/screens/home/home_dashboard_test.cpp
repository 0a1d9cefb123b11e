// The home screen, the dashboard and the connection picker's view-models against the reference
// backend in this process: the refresh and its three outcomes, the badge, the tray forwarding, the
// connection list and the saved choice, connect on a WireGuard entry, the usage texts, and the
// latency test against real loopback listeners.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/platform/autostart.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/screens/home/connection_picker.h"
#include "app/screens/home/dashboard_data.h"
#include "app/screens/home/dashboard_tab.h"
#include "app/screens/home/home_screen.h"
#include "app/screens/home/last_connection_card.h"
#include "app/screens/home/vpn_state.h"
#include "app/services/api_service.h"
#include "app/services/app_settings.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/server_preference.h"
#include "app/services/session.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn/vpn_service.h"
#include "app/shell/navigator.h"
#include "app/shell/shell.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "tests/support/test_protection.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTcpServer>

#include <chrono>
#include <memory>

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the global namespace
// beside QString. The quotes make an empty or blank-padded string visible in a failure message.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

using namespace std::chrono_literals;
using test::BackendFixture;
using test::Fault;

const std::string kEmail = "dash@example.com";
const std::string kPassword = "dash board 9";

// Builds a canned reply for backend.injectFault. The default status of 200 means a "fault" is
// often just a successful answer with chosen content, sealed like the backend's own. With times
// left at 1 a reply serves one request, so tests inject again before each load and may queue
// different replies for the same path.
Fault sealed(std::string payload, int status = 200, int times = 1) {
  Fault f;
  f.status = status;
  f.body = std::move(payload);
  f.sealBody = true;
  f.times = times;
  return f;
}

// The condition is never true, so this waits out the whole time. It is for letting queued status
// updates land, and for checks that something did not happen, where there is no event to wait for.
void settle(std::chrono::milliseconds time = 150ms) {
  test::waitUntil([] { return false; }, time);
}

// A tray facility that only records what it was told.
class RecordingFacility : public TrayFacility {
 public:
  // Keeps the initial tooltip without raising the counter, so a test can read the text the tray
  // was created with before any update. Returning true reports the tray as available.
  QCoro::Task<bool> create(QString, QString, QString t) override {
    tooltip = t;
    co_return true;
  }
  void setTooltip(const QString& t) override {
    tooltip = t;
    ++tooltips;
  }
  QCoro::Task<void> setContextMenu(QList<TrayMenuItem>, std::function<void(TrayAction)>) override { co_return; }
  QCoro::Task<void> popUpContextMenu() override { co_return; }
  // The handler is dropped, so no test here can drive the tray by a click; they go through the
  // service or the Shell signal instead.
  void setEventHandler(std::function<void(QString)>) override {}
  QString tooltip;
  int tooltips = 0;
};

// Lets the engine connect without its device and usage calls ever reaching the HTTP backend. A
// test that needs the device counted must therefore call api->registerDevice() itself.
class AcceptingBackend : public VpnBackend {
 public:
  QCoro::Task<void> registerDevice() override { co_return; }
  QCoro::Task<void> reportUsage(qint64, qint64) override { co_return; }
};

// Starts from the initial status so that speeds, totals and error hold their defaults, then sets
// the two fields the screens react to. Callers pass an empty name for a disconnected status.
VpnStatus statusIn(VpnPhase phase, const QString& node) {
  VpnStatus s = VpnStatus::initial();
  s.phase = phase;
  s.nodeName = node;
  return s;
}

// Servers A (WireGuard) and B (subscription) with three nodes whose outbounds name `port`.
std::string nodesReply(int port) {
  std::string nodes;
  // The nodes are named B0, B1 and B2, but connection ids come from the server id and the
  // position: the node named B1 becomes B_node_1. The comma is written before each node but the
  // first, which keeps the JSON valid.
  for (int i = 0; i < 3; ++i) {
    if (i) nodes += ",";
    nodes += R"({"name":"B)" + std::to_string(i) + R"(","protocol":"vmess","outbound":{"protocol":"vmess",)"
             R"("settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) + "}]}}}";
  }
  return R"({"nodes":[)" + nodes + "]}";
}
// The order matters: Alpha comes first, so A_wg is the default current connection. A needs no node
// request, so a load of this list uses up a single injected /servers/nodes reply, the one for B.
const std::string kServersAB =
    R"({"servers":[{"id":"A","name":"Alpha","type":"wireguard","country_code":"de"},)"
    R"({"id":"B","name":"Beta","type":"subscription","country_code":"nl"}]})";

class HomeDashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device identity and the dashboard cache are static, shared by all tests in the process.
    // They are reset here and again in TearDown, so neither a test before this one nor one after
    // it sees leftover data.
    DeviceIdentity::resetForTests();
    DashboardTabData::reset();
    dir = test::freshDir(QStringLiteral("home"));
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    // The key file lies in this test's own directory. A second store opened over the same
    // preferences and the same key path can therefore read whatever this one wrote, which the
    // rejected-session test relies on.
    session = std::make_shared<SessionStore>(
        prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    test::await(api->init());
    VpnServiceOptions options;
    // Some tests really connect; with no system proxy kind the engine leaves the proxy settings of
    // the machine running them alone.
    options.systemProxy = SystemProxyKind::none;
    options.backend = std::make_shared<AcceptingBackend>();
    options.preferences = prefs;
    vpn = std::make_unique<VpnService>(options);
    facility = std::make_shared<RecordingFacility>();
    // The tray service takes the VPN service by reference, so vpn must be built before it.
    tray = std::make_unique<SystemTrayService>(facility, *vpn, TrayHooks{});
    test::await(tray->init());
    // The settings part is left out here. The connect-at-start test needs it and builds a context
    // of its own.
    context = std::make_unique<ScreenContext>(ScreenContext::Parts{.navigator = &nav,
                                                                   .notices = &notices,
                                                                   .api = api.get(),
                                                                   .vpn = vpn.get(),
                                                                   .tray = tray.get(),
                                                                   .preferences = prefs});
    // Gives the stack a known start, so a test can tell a screen that stayed (/home) from one that
    // left for /login.
    nav.replaceAll(QStringLiteral("/home"));
  }
  void TearDown() override {
    DashboardTabData::reset();
    DeviceIdentity::resetForTests();
  }

  // The order is fixed: the user must exist before the subscription and the login, and the server
  // address must be set before the client can log in. Passing false leaves out the subscription,
  // which removes the subscription nodes from the connection list.
  void signIn(bool subscribed = true) {
    backend.seedDemo();
    backend.createUser(kEmail, kPassword, "Dana Board");
    if (subscribed) backend.activateSubscription(kEmail, "standard", "monthly");
    test::await(api->setServerUrl(QString::fromStdString(backend.baseUrl())));
    test::await(api->login(QString::fromStdString(kEmail), QString::fromStdString(kPassword)));
  }

  // The screen is returned unstarted: it has loaded nothing and does not yet forward the status to
  // the tray. Tests either await refreshAsync() for a load they control or call start() for the
  // full behaviour.
  std::unique_ptr<HomeScreen> home() {
    auto h = std::make_unique<HomeScreen>();
    h->setContext(context.get());
    return h;
  }
  // Returns an unstarted dashboard, which reads the shared cache but has requested no list. A
  // caller that passes its own context must keep it alive longer than the dashboard.
  std::unique_ptr<DashboardTab> dashboard(ScreenContext* given = nullptr) {
    auto d = std::make_unique<DashboardTab>();
    d->setContext(given ? given : context.get());
    return d;
  }
  // A started dashboard whose list has loaded.
  std::unique_ptr<DashboardTab> loadedDashboard() {
    // start() begins the load, so it must run before loadTask() is awaited. The task is handed
    // over with std::move and should not be awaited a second time.
    auto d = dashboard();
    d->start();
    test::await(std::move(d->loadTask()));
    return d;
  }
  // Keeps the list order, so comparing the result checks the order of the connections as well as
  // which ones are there.
  QStringList ids(const DashboardTab& d) const {
    QStringList out;
    for (const ConnectionModel& c : d.connections()) out << c.id;
    return out;
  }
  // Worked out from the API client at each call, so after a login as somebody else it names the
  // new account, and saved() then reads that account's choice.
  QString account() const { return VpnBackend::accountOf(*api); }
  // Reads the preferences through a new store rather than asking a dashboard, so it proves what
  // was written and not what a screen remembers.
  std::optional<QString> saved() const { return SelectedConnectionStore(prefs).load(account()); }
  QStringList shown() const {
    QStringList out;
    for (const Notices::Notice& n : notices.shown()) out << n.text;
    return out;
  }

  // Members are destroyed in reverse order, so the context and the tray go before the VPN service
  // they refer to, and that goes before the API client and the session. Keep this order when
  // adding a member. Screens are locals of the test body and are gone before any of these.
  BackendFixture backend;
  QString dir;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<SessionStore> session;
  std::unique_ptr<ApiService> api;
  std::unique_ptr<VpnService> vpn;
  std::shared_ptr<RecordingFacility> facility;
  std::unique_ptr<SystemTrayService> tray;
  std::unique_ptr<ScreenContext> context;
  Navigator nav;
  Notices notices;
};

// ---- Home screen ----

TEST_F(HomeDashboardTest, RefreshFillsTheCacheAndTheBadgeFollowsTheDeviceLimit) {
  signIn();
  struct Case {
    const char* name;
    std::optional<std::string> me;  // none: the backend's own answer (standard plan, 3 devices)
    bool badge;
    QString text;
  };
  const std::string user = R"("user":{"id":"u1","email":"x@example.com"})";
  // The badge needs a subscription with a device limit above zero. With devices_used 2 and
  // device_limit 5 it reads "2/5"; without the limit, or with limit 0, it is hidden and its text
  // is not checked. The real account has registered no device yet, hence "0/3".
  const Case cases[] = {
      {"real account", std::nullopt, true, QStringLiteral("0/3")},
      {"two of five", "{" + user + R"(,"subscription":{"id":"s","device_limit":5},"devices_used":2})", true,
       QStringLiteral("2/5")},
      {"no subscription", "{" + user + R"(,"devices_used":2})", false, QString()},
      {"no device limit", "{" + user + R"(,"subscription":{"id":"s"},"devices_used":2})", false, QString()},
      {"limit zero", "{" + user + R"(,"subscription":{"id":"s","device_limit":0}})", false, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.me) backend.injectFault("/me", sealed(*c.me));
    auto h = home();
    // A new screen counts as loading before any request was made, so it opens on the progress and
    // not on empty content.
    EXPECT_TRUE(h->loading());
    // Each case has its own screen, but the cache behind the badge is shared. The hidden badge
    // after "2/5" therefore also shows that a reply without a subscription replaces the cached
    // one.
    test::await(h->refreshAsync());
    EXPECT_FALSE(h->loading());
    EXPECT_FALSE(h->failed());
    EXPECT_EQ(h->badgeVisible(), c.badge);
    if (c.badge) {
      EXPECT_EQ(h->badgeText(), c.text);
    }
  }
  // The last reply held a subscription with limit 0: it hides the badge, yet the subscription
  // itself is still cached.
  EXPECT_EQ(DashboardTabData::sub.has_value(), true);
}

TEST_F(HomeDashboardTest, AFailedRefreshShowsTheMessageAndRetryLoadsAgain) {
  signIn();
  auto h = home();
  test::await(h->refreshAsync());
  ASSERT_TRUE(DashboardTabData::sub.has_value());
  const int before = h->generation();

  // A 500 with a readable body: the backend's own message must reach the screen, not a general
  // text.
  backend.injectFault("/me", sealed(R"({"ok":false,"message":"Database is resting"})", 500));
  test::await(h->refreshAsync());
  EXPECT_TRUE(h->failed());
  EXPECT_EQ(h->error(), QStringLiteral("Database is resting"));
  EXPECT_FALSE(h->loading());
  // The cache keeps what the last good refresh stored.
  EXPECT_TRUE(DashboardTabData::sub.has_value());

  // "Retry": the progress first, then the tab again (created anew).
  h->refresh();
  // refresh() returns at once with the progress set and the error cleared; the reply arrives
  // later, which is why the test then waits.
  EXPECT_TRUE(h->loading());
  EXPECT_FALSE(h->failed());
  ASSERT_TRUE(test::waitUntil([&] { return !h->loading(); }, 5s));
  EXPECT_FALSE(h->failed());
  // The failed refresh and the retry together must raise the count by at least two: from 1 it has
  // to reach 3 or more. The tab is created anew when this number changes.
  EXPECT_GT(h->generation(), before + 1);
  // A server error keeps the user on the home screen; only a rejected session leads away from it,
  // as the next test shows.
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/home")});
}

TEST_F(HomeDashboardTest, ARejectedSessionClearsItAndLeavesForTheLoginScreen) {
  signIn();
  nav.push(QStringLiteral("/plans"));
  nav.pop();
  // These two checks make sure there is something to clear; without them the expectations after
  // the refresh could pass on a session that was never stored.
  ASSERT_TRUE(session->hasToken());
  ASSERT_TRUE(prefs->contains(QStringLiteral("dedav_expires")));
  backend.injectFault("/me", sealed(R"({"ok":false,"message":"Session expired"})", 401));
  auto h = home();
  test::await(h->refreshAsync());
  EXPECT_FALSE(session->hasToken());
  EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_token")));
  EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_expires")));
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
  // A rejected session is answered by leaving, so neither the error view nor a notice may appear
  // as well.
  EXPECT_FALSE(h->failed());
  EXPECT_TRUE(shown().isEmpty());
  // A fresh session store over the same preferences finds nothing either.
  SessionStore reread(prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
  // It uses the same key file as the first store, so a token still in the preferences would be
  // readable. Finding none means it was really removed.
  test::await(reread.load());
  EXPECT_FALSE(reread.hasToken());
}

// The session is ended on the backend by another client holding it; the dashboard's list is loaded
// next: the login screen replaces the home screen, and no "Failed to load connections" is left.
TEST_F(HomeDashboardTest, TheConnectionListOfASessionEndedElsewhereLeadsToTheLoginScreen) {
  signIn();
  test::SealedClient elsewhere(backend.baseUrl(), backend.serverPublicKeyB64());
  // The other client logs out with this session's token, so the backend drops the token while the
  // local session still believes it is signed in.
  const auto ended = elsewhere.call("/auth/logout", test::SealedClient::Json::object(),
                                    session->token.value_or(QString()).toStdString());
  // If this call failed the token would stay valid, and the list would load normally for the wrong
  // reason.
  ASSERT_EQ(ended.status, 200) << ended.body;
  auto d = loadedDashboard();
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
  EXPECT_FALSE(session->hasToken());
  EXPECT_TRUE(session->signedOutThisRun) << "the login screen must not sign straight back in";
  EXPECT_TRUE(shown().isEmpty()) << shown().join(QStringLiteral(" | ")).toStdString();
  EXPECT_FALSE(d->loading());
}

TEST_F(HomeDashboardTest, TabsSwitchWithoutCallingTheBackendAndTheTrayAsksForServers) {
  signIn();
  auto h = home();
  test::await(h->refreshAsync());
  // Counted after the refresh, so that its own request is not mistaken for one made by a tab
  // switch.
  const int calls = backend.requestCount("/me");
  // Ending on 0 makes the first tab, too, be reached by a switch, and it leaves the screen away
  // from tab 1, so the tray's request for "servers" below is a real change.
  for (int tab : {1, 2, 3, 0}) {
    h->_onNav(tab);
    EXPECT_EQ(h->tab(), tab);
  }
  EXPECT_EQ(backend.requestCount("/me"), calls);
  EXPECT_EQ(HomeScreen::tabComponent(0), QStringLiteral("DashboardTab"));
  EXPECT_EQ(HomeScreen::tabComponent(3), QStringLiteral("AccountTab"));
  // An index past the last tab gives an empty name instead of failing.
  EXPECT_EQ(HomeScreen::tabComponent(4), QString());
  Q_EMIT Shell::instance().homeTabRequested(QStringLiteral("servers"));
  // Checked without waiting, and on a screen that was never started: the request must be handled
  // while the signal is emitted, and listening for it must not depend on start().
  EXPECT_EQ(h->tab(), 1);
}

TEST_F(HomeDashboardTest, TheTrayFollowsTheStatusForExactlyAsLongAsTheScreenExists) {
  signIn();
  // Publishes a status as the engine would, without opening a connection.
  vpn->_update(statusIn(VpnPhase::connecting, QStringLiteral("Node 1")));
  settle(50ms);
  // Before the screen starts nothing reaches the tray.
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Disconnected"));
  auto h = home();
  h->start();
  // The current status once at start.
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Connecting..."));
  vpn->_update(statusIn(VpnPhase::connected, QStringLiteral("Node 1")));
  settle(50ms);
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Connected: Node 1"));
  h.reset();
  // With the screen gone this update must not reach the tray. The last text, "Connected: Node 1",
  // stays although the status is now disconnected, which proves that the forwarding ended with the
  // screen.
  vpn->_update(statusIn(VpnPhase::disconnected, QString()));
  settle(50ms);
  EXPECT_EQ(facility->tooltip, QStringLiteral("VedovOZI - Connected: Node 1"));
}

TEST_F(HomeDashboardTest, EveryViewFollowsTheStatusStreamWithoutAnActionOfItsOwn) {
  signIn();
  auto h = home();
  h->start();
  auto d = loadedDashboard();
  d->setHome(h.get());
  LastConnectionCard card;
  card.setDashboard(d.get());
  QSignalSpy dashboardSpy(d.get(), &DashboardTab::connectedChanged);
  // One object per service, which every view reads.
  EXPECT_EQ(&VpnState::of(*vpn), &VpnState::of(*vpn));

  // What a disconnect from the tray or a core that exits by itself looks like to the screens: the
  // engine publishes, and nobody on the dashboard pressed anything.
  struct Step {
    VpnPhase phase;
    bool active;
    const char* tooltip;
  };
  // All phases but disconnected count as active, so the button offers to disconnect even while a
  // connection is being set up or closed. The tray has no text of its own for disconnecting and
  // shows "Connecting..." for it.
  const Step steps[] = {
      {VpnPhase::connecting, true, "VedovOZI - Connecting..."},
      {VpnPhase::connected, true, "VedovOZI - Connected: Node 1"},
      {VpnPhase::disconnecting, true, "VedovOZI - Connecting..."},
      {VpnPhase::disconnected, false, "VedovOZI - Disconnected"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(phaseName(step.phase).toStdString());
    // The count is taken anew for each step because the signal must come with every status, even
    // when the answer stays the same: the first three steps are all active.
    const int before = dashboardSpy.count();
    vpn->_update(statusIn(step.phase, step.phase == VpnPhase::disconnected ? QString() : QStringLiteral("Node 1")));
    ASSERT_TRUE(test::waitUntil([&] { return dashboardSpy.count() > before; }, 2s))
        << "the dashboard's Connect/Disconnect must re-read the state";
    EXPECT_EQ(d->connected(), step.active);
    EXPECT_EQ(card.live(), step.active);
    EXPECT_EQ(VpnState::of(*vpn).active(), step.active);
    // Read with no further wait, so the tray must have been told by the time the dashboard's
    // signal has arrived.
    EXPECT_EQ(facility->tooltip, QString::fromUtf8(step.tooltip));
  }
}

TEST_F(HomeDashboardTest, TheDevicesBadgeFollowsAConnectAndAnUpgrade) {
  signIn();
  auto h = home();
  h->start();
  ASSERT_TRUE(test::waitUntil([&] { return !h->loading(); }));
  ASSERT_EQ(h->badgeText(), QStringLiteral("0/3"));
  // Remembered to tell a quiet reload of the account data from a full refresh, which would raise
  // this number and create the tab anew.
  const int refreshes = h->generation();

  // A connect registers this device (the engine does it before it publishes "connected").
  test::await(api->registerDevice());
  vpn->_update(statusIn(VpnPhase::connecting, QStringLiteral("N")));
  vpn->_update(statusIn(VpnPhase::connected, QStringLiteral("N")));
  ASSERT_TRUE(test::waitUntil([&] { return h->badgeText() == QLatin1String("1/3"); }, 5s)) << h->badgeText().toStdString();
  // Quietly: no refresh of the whole screen (its tab is not created anew).
  EXPECT_EQ(h->generation(), refreshes);
  EXPECT_FALSE(h->loading());

  // A plan with more devices, bought elsewhere and loaded as the plans screen does after a purchase.
  backend.activateSubscription(kEmail, "premium", "monthly");
  test::await(DashboardTabData::load(*api));
  // Nobody told the screen to reload: the badge follows the shared cache as soon as it is filled.
  // One device is registered and the larger plan allows five, hence "1/5".
  EXPECT_EQ(h->badgeText(), QStringLiteral("1/5"));

  // A reload still on its way when the user signs out brings nothing of that account back.
  Fault slow = sealed(R"({"user":{"id":"u1","email":"dash@example.com"},"subscription":{"id":"s","device_limit":5},)"
                      R"("devices_used":1})");
  // The delay leaves time to sign out while the request is open. The wait of 800 ms further down
  // is longer than these 400 ms, so the late reply has had its chance to do harm before the cache
  // is checked.
  slow.delay = 400ms;
  backend.injectFault("/me", slow);
  const int calls = backend.requestCount("/me");
  // The status was still connected from above. It has to go through disconnected first, so that
  // the next connected is a new connection and triggers the reload.
  vpn->_update(statusIn(VpnPhase::disconnected, QString()));
  vpn->_update(statusIn(VpnPhase::connecting, QStringLiteral("N")));
  vpn->_update(statusIn(VpnPhase::connected, QStringLiteral("N")));
  // Signing out before the request has reached the backend would test nothing, so the test waits
  // until it is counted.
  ASSERT_TRUE(test::waitUntil([&] { return backend.requestCount("/me") > calls; }, 5s));
  test::await(api->logout());
  // The cache is emptied after the logout, so a user or subscription found later can only have
  // come from the late reply.
  DashboardTabData::reset();
  settle(800ms);
  EXPECT_FALSE(DashboardTabData::user.has_value());
  EXPECT_FALSE(DashboardTabData::sub.has_value());
}

TEST_F(HomeDashboardTest, TheOptionalUpdateIsOfferedOnce) {
  auto h = home();
  h->setOptionalUpdate(QVariantMap{{QStringLiteral("version"), QStringLiteral("2.0.0")}});
  // Taking the offer also removes it, so the second call gives a null value and the user is not
  // asked twice.
  EXPECT_EQ(h->takeOptionalUpdate().toMap().value(QStringLiteral("version")), QStringLiteral("2.0.0"));
  EXPECT_TRUE(h->takeOptionalUpdate().isNull());
}

// ---- Dashboard: the connection list and the saved choice ----

TEST_F(HomeDashboardTest, ConnectionIdsFollowTheServersAndTheirNodesInOrder) {
  signIn();
  backend.injectFault("/servers", sealed(kServersAB));
  backend.injectFault("/servers/nodes", sealed(nodesReply(1)));
  auto d = loadedDashboard();
  // A WireGuard server gives one entry, its id plus "_wg". A subscription server gives one per
  // node, its id plus "_node_" and the position from 0. A and B with three nodes make four
  // connections.
  EXPECT_EQ(ids(*d), (QStringList{QStringLiteral("A_wg"), QStringLiteral("B_node_0"), QStringLiteral("B_node_1"),
                                  QStringLiteral("B_node_2")}));
  const ConnectionModel& wg = d->connections().at(0);
  EXPECT_EQ(wg.protocolDisplay(), QStringLiteral("WireGuard"));
  EXPECT_EQ(wg.displayName(), QStringLiteral("Alpha"));
  // The flag is the country code in regional indicator letters: these begin at U+1F1E6 for A, so D
  // is three further, U+1F1E9, and E is U+1F1EA.
  EXPECT_EQ(wg.countryFlag(), QString::fromStdU32String(U"\U0001F1E9\U0001F1EA"));
  const ConnectionModel& node = d->connections().at(2);
  // A node is shown under its own name, B1, and not under that of its server, Beta.
  EXPECT_EQ(node.displayName(), QStringLiteral("B1"));
  EXPECT_EQ(node.protocolDisplay(), QStringLiteral("VMess"));
  // copyWith changes the latency of a copy and keeps the id, so a measured entry can replace the
  // old one and still be found by its id.
  EXPECT_EQ(node.copyWith(QStringLiteral("12 ms")).latency, QStringLiteral("12 ms"));
  EXPECT_EQ(node.copyWith(QStringLiteral("12 ms")).id, node.id);
  // Without a saved id the first connection is current.
  ASSERT_TRUE(d->current().has_value());
  EXPECT_EQ(d->current()->id, QStringLiteral("A_wg"));
  EXPECT_FALSE(d->loading());
  EXPECT_TRUE(shown().isEmpty());
}

TEST_F(HomeDashboardTest, TheSavedIdChoosesTheCurrentConnectionOnTheFirstLoad) {
  signIn();
  struct Case {
    const char* name;
    std::optional<QString> saved;
    std::string servers;
    std::optional<QString> current;
  };
  const Case cases[] = {
      {"saved id exists", QStringLiteral("B_node_1"), kServersAB, QStringLiteral("B_node_1")},
      {"saved id gone", QStringLiteral("Z_wg"), kServersAB, QStringLiteral("A_wg")},
      {"saved id, empty list", QStringLiteral("B_node_1"), R"({"servers":[]})", std::nullopt},
      {"nothing saved", std::nullopt, kServersAB, QStringLiteral("A_wg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clearForTests();
    // Clears what the previous case saved, or "nothing saved" would start with a choice.
    prefs->remove(DashboardTab::kSelectedKey);
    if (c.saved) SelectedConnectionStore(prefs).save(account(), *c.saved);
    backend.injectFault("/servers", sealed(c.servers));
    // Queued only when the list contains B. For the empty list no node request is made, and the
    // unused reply would stay in the queue for a later case.
    if (c.servers == kServersAB) backend.injectFault("/servers/nodes", sealed(nodesReply(1)));
    auto d = loadedDashboard();
    EXPECT_EQ(d->current() ? std::optional<QString>(d->current()->id) : std::nullopt, c.current);
    // Loading never rewrites the preference; only a choice does.
    EXPECT_EQ(saved(), c.saved);
    EXPECT_TRUE(shown().isEmpty());
  }
}

TEST_F(HomeDashboardTest, ChoosingSavesTheIdForTheNextDashboard) {
  signIn();
  auto d = loadedDashboard();  // the demo catalogue
  ASSERT_EQ(ids(*d), (QStringList{QStringLiteral("demo-sub_node_0"), QStringLiteral("demo-sub_node_1"),
                                  QStringLiteral("demo-wg_wg")}));
  d->select(QStringLiteral("demo-sub_node_1"));
  EXPECT_EQ(d->currentId(), QStringLiteral("demo-sub_node_1"));
  EXPECT_EQ(saved(), QStringLiteral("demo-sub_node_1"));
  auto again = loadedDashboard();
  EXPECT_EQ(again->currentId(), QStringLiteral("demo-sub_node_1"));
}

// Connecting at start: only the first dashboard of a start that was signed in, only when this
// account asked for it, and only to the connection this account saved.
TEST_F(HomeDashboardTest, ConnectAtStartConnectsToThisAccountsSavedConnectionOnce) {
  signIn();
  // Connecting by itself needs an armed start, this account's own setting and a saved connection
  // that is still in the list. Showing a default is not enough: with nothing saved, or with the
  // saved entry gone, the dashboard falls back to the first connection as current but must not
  // connect to it.
  const struct {
    const char* what;
    bool armed;         // the start was signed in
    bool on;            // this account chose it
    bool otherAccount;  // another account chose it
    const char* saved;  // this account's saved connection
    const char* connectsTo;
  } cases[] = {
      {"chosen, saved", true, true, false, "demo-sub_node_1", "Local VMess"},
      {"chosen, nothing saved", true, true, false, nullptr, nullptr},
      {"chosen, saved entry gone from the list", true, true, false, "gone_node_9", nullptr},
      {"not chosen", true, false, false, "demo-sub_node_1", nullptr},
      {"chosen by another account only", true, false, true, "demo-sub_node_1", nullptr},
      {"the start was not signed in", false, true, false, "demo-sub_node_1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so a setting turned on in one is not still on in the next.
    auto caseDir = test::freshDir(QStringLiteral("start"));
    AppSettings settings(Preferences::openFile(caseDir + QStringLiteral("/p.ini")),
                         std::make_shared<XdgAutostart>(caseDir + QStringLiteral("/autostart")));
    if (c.on) settings.setConnectAtStart(account(), true);
    // The e-mail is the same and only the server differs, so this also checks that an account is
    // told apart by its server.
    if (c.otherAccount) settings.setConnectAtStart(QStringLiteral("http://elsewhere.example ") + QString::fromStdString(kEmail), true);
    if (c.armed) settings.armConnectAtStart();
    SelectedConnectionStore store(prefs);
    if (c.saved)
      store.save(account(), QString::fromLatin1(c.saved));
    else
      prefs->remove(DashboardTab::kSelectedKey);
    QStringList connecting;
    // Receiver for the lambda below. It is declared after the list, so it is destroyed first and
    // the connection is cut before the list goes; otherwise later cases would write to a dead
    // list. It hides the fixture's member of the same name inside the loop.
    QObject context;
    QObject::connect(vpn.get(), &VpnService::statusChanged, &context, [&](const VpnStatus& s) {
      if (s.phase == VpnPhase::connecting) connecting << s.nodeName;
    });
    ScreenContext withSettings({.navigator = &nav,
                                .notices = &notices,
                                .api = api.get(),
                                .vpn = vpn.get(),
                                .tray = tray.get(),
                                .settings = &settings,
                                .preferences = prefs});
    auto d = dashboard(&withSettings);
    d->start();
    test::await(std::move(d->loadTask()));
    if (c.connectsTo) {
      ASSERT_TRUE(test::waitUntil([&] { return !connecting.isEmpty(); })) << "no connect";
      // The whole list is compared, so a second attempt would fail the test as well as a wrong
      // node.
      EXPECT_EQ(connecting, QStringList{QString::fromLatin1(c.connectsTo)});
      // The connect must finish before the disconnect, and the disconnect before the second
      // dashboard: on a service still connected, a wrong second connect might go unnoticed.
      test::await(std::move(d->actionTask()));
      test::await(vpn->disconnect());
    } else {
      test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
      EXPECT_EQ(connecting, QStringList{});
    }
    // A second dashboard of the same process does not connect again.
    connecting.clear();
    auto again = dashboard(&withSettings);
    again->start();
    test::await(std::move(again->loadTask()));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(connecting, QStringList{});
  }
}

TEST_F(HomeDashboardTest, TheSavedConnectionBelongsToTheSignedInAccount) {
  signIn();
  const QString first = account();
  loadedDashboard()->select(QStringLiteral("demo-sub_node_1"));

  // A brand-new account on the same computer opens on its own default, not on the other's choice.
  backend.createUser("second@example.com", kPassword, "Sam Second");
  backend.activateSubscription("second@example.com", "standard", "monthly");
  // Capitals and a trailing blank on purpose: the login further down uses the plain lower-case
  // form and must find the choice saved here.
  test::await(api->login(QStringLiteral("Second@Example.com "), QString::fromStdString(kPassword)));
  ASSERT_NE(account(), first);
  EXPECT_EQ(saved(), std::nullopt);
  auto second = loadedDashboard();
  EXPECT_EQ(second->currentId(), QStringLiteral("demo-sub_node_0"));
  second->select(QStringLiteral("demo-wg_wg"));

  // Each account finds its own choice again; the e-mail's case and blanks do not make another one.
  test::await(api->login(QString::fromStdString(kEmail), QString::fromStdString(kPassword)));
  // The second account has saved its own choice in between, so this also shows that saving for one
  // account does not overwrite the other's.
  EXPECT_EQ(loadedDashboard()->currentId(), QStringLiteral("demo-sub_node_1"));
  test::await(api->login(QStringLiteral("second@example.com"), QString::fromStdString(kPassword)));
  EXPECT_EQ(loadedDashboard()->currentId(), QStringLiteral("demo-wg_wg"));

  // An earlier version's bare id belonged to nobody in particular: not taken for this account.
  prefs->setString(DashboardTab::kSelectedKey, QStringLiteral("demo-wg_wg"));
  EXPECT_EQ(loadedDashboard()->currentId(), QStringLiteral("demo-sub_node_0"));
  // Signed out there is no account to remember a choice for.
  test::await(api->logout());
  auto signedOut = dashboard();
  // Called directly to show that restoring a choice copes with an empty account.
  signedOut->_loadSavedConnection();
  EXPECT_EQ(signedOut->account(), QString());
}

TEST_F(HomeDashboardTest, WithoutASubscriptionTheListStillHoldsTheWireGuardEntry) {
  signIn(false);
  auto d = loadedDashboard();
  // The demo subscription nodes are missing, and the notices stay empty: having no subscription is
  // an ordinary state and not a failed load.
  EXPECT_EQ(ids(*d), QStringList{QStringLiteral("demo-wg_wg")});
  EXPECT_EQ(shown(), QStringList());
}

TEST_F(HomeDashboardTest, OneFailingNodeRequestLeavesTheWholeListEmpty) {
  signIn();
  const std::string twoSubs = R"({"servers":[{"id":"A","name":"Alpha","type":"wireguard"},)"
                              R"({"id":"B","name":"Beta","type":"subscription"},)"
                              R"({"id":"C","name":"Gamma","type":"subscription"}]})";
  backend.injectFault("/servers", sealed(twoSubs));
  // The two replies are used in order: B gets its nodes, then C gets the 503. By then A and B are
  // already known, so the empty list shows that a partial result is thrown away and not displayed.
  backend.injectFault("/servers/nodes", sealed(nodesReply(1)));
  backend.injectFault("/servers/nodes", sealed(R"({"ok":false,"message":"Node list unavailable"})", 503));
  auto d = loadedDashboard();
  EXPECT_TRUE(d->connections().isEmpty());
  EXPECT_FALSE(d->current().has_value());
  EXPECT_FALSE(d->loading());
  EXPECT_EQ(shown(), QStringList{QStringLiteral("Failed to load connections: Node list unavailable")});
  // One request at a time, in server order: the second subscription server was asked once.
  EXPECT_EQ(backend.requestCount("/servers/nodes"), 2);
}

TEST_F(HomeDashboardTest, ConnectOnAWireGuardEntryAsksForItsConfigurationThenFails) {
  signIn();
  // Saved before the dashboard loads, because the default would be the first subscription node and
  // the WireGuard path would not be taken.
  SelectedConnectionStore(prefs).save(account(), QStringLiteral("demo-wg_wg"));
  auto d = loadedDashboard();
  ASSERT_EQ(d->currentId(), QStringLiteral("demo-wg_wg"));
  d->connectCurrent();
  test::await(std::move(d->actionTask()));
  EXPECT_EQ(backend.requestCount("/servers/config"), 1);
  // The request must carry the server's id, demo-wg, and not the connection id demo-wg_wg.
  EXPECT_EQ(backend.lastRequestPayload("/servers/config").find("\"server_id\":\"demo-wg\"") != std::string::npos,
            true);
  // The first notice appears before the configuration is requested or the attempt fails; the
  // second adds the reason to it. Comparing the whole list checks their order and that nothing
  // else is shown.
  EXPECT_EQ(shown(), (QStringList{QStringLiteral("Connecting to Frankfurt WireGuard..."),
                                  QStringLiteral("Connection failed: Unsupported operation: WireGuard connections "
                                                 "not yet implemented")}));
  EXPECT_FALSE(d->connected());
}

// ---- Dashboard: texts ----

TEST_F(HomeDashboardTest, ResetDatesAreShownInUtc) {
  // A time with an offset is converted first: midnight at +05:30 is 18:30 UTC on the day before,
  // and 22:30 at -02:00 is 00:30 UTC on the next day. A bare date is not shifted. Text that is no
  // valid date comes back cut to 10 characters, which leaves "2025-02-30" whole.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-05T00:00:00Z", "5 Mar 2025"},
      {"2025-03-05", "5 Mar 2025"},
      {"20250305", "5 Mar 2025"},
      {"20250305T101500Z", "5 Mar 2025"},
      {"2025-12-31T23:30:00.123456Z", "31 Dec 2025"},
      {"2025-03-05T01:00:00+02:00", "4 Mar 2025"},  // 23:00 UTC the day before
      {"2025-03-04T22:30:00-02:00", "5 Mar 2025"},
      {"2025-03-05T00:00:00+0530", "4 Mar 2025"},
      {"soon", "soon"},                               // unparsable and short: all of it
      {"next month, probably", "next month"},         // unparsable: the first 10 characters
      {"2025-02-30", "2025-02-30"},                   // no such day
      {"2025-0305", "2025-0305"},                     // mixed forms
  };
  for (const auto& c : cases)
    EXPECT_EQ(DashboardTab::_fmtReset(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST_F(HomeDashboardTest, UsageTextsFromTheDataUsageObject) {
  // Units are decimal: 12345678901 bytes are 12.35 GB, and of 50 GB that is 0.2469, shown as
  // 24.7%. At 60 of 50 GB the progress stops at 1.0. 1500000 bytes are 0.0015 GB, so the header
  // rounds to "0.00" while the longer line switches to MB. Without a limit the header and
  // percentage are empty, and the panel shows only if something was used.
  const struct {
    const char* json;
    bool shown;
    const char* header;
    const char* percent;
    const char* subscriptionLine;
    double progress;
  } cases[] = {
      {R"({"used_bytes":12345678901,"limit_gb":50,"over_limit":false})", true, "12.35 / 50 GB", "24.7% used",
       "12.35 GB of 50 GB used", 0.2469},
      {R"({"used_bytes":60000000000,"limit_gb":50,"over_limit":true})", true, "60.00 / 50 GB",
       "Monthly limit reached", "60.00 GB of 50 GB used — limit reached", 1.0},
      {R"({"used_bytes":1500000,"limit_gb":2.5})", true, "0.00 / 2.5 GB", "0.1% used", "1.5 MB of 2.5 GB used",
       0.0006},
      {R"({"used_bytes":1500000})", true, "", "", "1.5 MB of unlimited used", 0},
      {R"({"used_bytes":0,"over_limit":false})", false, "", "", "0 KB of unlimited used", 0},
      {R"({})", false, "", "", "0 KB of unlimited used", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const UsageTexts t = UsageTexts::from(Json::parse(c.json));
    EXPECT_EQ(t.shown, c.shown);
    EXPECT_EQ(t.header, QString::fromUtf8(c.header));
    EXPECT_EQ(t.percentLine, QString::fromUtf8(c.percent));
    EXPECT_EQ(t.subscriptionLine, QString::fromUtf8(c.subscriptionLine));
    EXPECT_NEAR(t.progress, c.progress, 0.0001);
  }
  EXPECT_EQ(UsageTexts::from(Json::parse(R"({"resets_at":"2025-03-05T00:00:00Z"})")).resetLine,
            QStringLiteral("Resets 5 Mar 2025"));
  // A whole number has no decimals, and 0.1 is written in its short form rather than with the
  // digits of its binary value.
  EXPECT_EQ(DashboardTab::numberText(Json::parse("50")), QStringLiteral("50"));
  EXPECT_EQ(DashboardTab::numberText(Json::parse("0.1")), QStringLiteral("0.1"));
}

TEST_F(HomeDashboardTest, GreetingAndSubscriptionStateFromTheCache) {
  signIn();
  // The dashboard is never started here. It reads the cache at each call, so one object gives new
  // texts after each load below.
  auto d = dashboard();
  EXPECT_EQ(d->greeting(), QString());  // nothing loaded yet
  EXPECT_EQ(d->subscriptionState(), QStringLiteral("none"));
  test::await(DashboardTabData::load(*api));
  EXPECT_EQ(d->greeting(), QStringLiteral("Welcome, Dana Board"));
  EXPECT_EQ(d->subscriptionState(), QStringLiteral("active"));
  EXPECT_EQ(d->subscription().value(QStringLiteral("devices")), QStringLiteral("0 / 3 devices"));

  // The full name is present but empty, which must count as missing, so the greeting falls back to
  // the e-mail.
  const std::string user = R"("user":{"id":"u1","email":"x@example.com","full_name":""})";
  // The period is turned into words, halfyear into "6 Months" and yearly into "Year". Without a
  // plan name the sentence is built differently, so it has no gap where the name would be. With no
  // pending plan the text is empty.
  const struct {
    std::string me;
    const char* state;
    const char* pending;
  } cases[] = {
      {"{" + user + R"(,"pending_subscription":{"id":"p","plan_name":"Premium","period":"halfyear"}})", "pending",
       "Your Premium (6 Months) request is awaiting activation by the administrator."},
      {"{" + user + R"(,"pending_subscription":{"id":"p","period":"yearly"}})", "pending",
       "Your plan request (Year) is awaiting activation by the administrator."},
      {"{" + user + "}", "none", ""},
  };
  for (const auto& c : cases) {
    backend.injectFault("/me", sealed(c.me));
    test::await(DashboardTabData::load(*api));
    EXPECT_EQ(d->greeting(), QStringLiteral("Welcome, x@example.com"));
    EXPECT_EQ(d->subscriptionState(), QString::fromUtf8(c.state));
    EXPECT_EQ(d->pendingText(), QString::fromUtf8(c.pending));
  }
}

// ---- Card and picker ----

TEST_F(HomeDashboardTest, TheCardsLivePanelFollowsTheStatusStream) {
  // Nobody is signed in: the live panel depends on the VPN status alone.
  auto tab = dashboard();
  LastConnectionCard card;
  card.setDashboard(tab.get());
  EXPECT_FALSE(card.live());
  VpnStatus up = statusIn(VpnPhase::connected, QStringLiteral("N"));
  // Speeds and totals use steps of 1000: 2500 gives "2.5 KB/s", and the total adds both
  // directions, 1000 + 4000 = 5000, "5.0 KB".
  up.downSpeed = 2500;
  up.upTotal = 1000;
  up.downTotal = 4000;
  vpn->_update(up);
  settle(50ms);
  EXPECT_TRUE(card.live());
  EXPECT_EQ(card.downSpeed(), QStringLiteral("2.5 KB/s"));
  EXPECT_EQ(card.total(), QStringLiteral("5.0 KB"));
  vpn->_update(statusIn(VpnPhase::disconnected, QString()));
  settle(50ms);
  EXPECT_FALSE(card.live());
}

TEST_F(HomeDashboardTest, LatencyIsTheConnectTimeToTheNodesOwnEndpoint) {
  signIn();
  QTcpServer open;
  // Port 0 lets the system pick a free port. The system completes the handshake for a listening
  // socket, so the test does not have to accept the connections.
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
  // A port with no listener, so that the connect is refused.
  const int closed = test::freeLoopbackPort();
  const std::string mixed =
      R"({"nodes":[{"name":"Open","protocol":"vmess","outbound":{"settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(open.serverPort()) +
      R"(}]}}},{"name":"Closed","protocol":"shadowsocks","outbound":{"settings":{"servers":[{"address":"127.0.0.1","port":)" +
      std::to_string(closed) + R"(}]}}},{"name":"No address","protocol":"vless","outbound":{}}]})";
  backend.injectFault("/servers", sealed(kServersAB));
  backend.injectFault("/servers/nodes", sealed(mixed));
  auto d = loadedDashboard();
  ASSERT_EQ(d->connections().size(), 4);
  ConnectionPicker picker;
  // Bounds how long the entry that cannot be reached may hold up the test.
  picker.connectTimeout = 1000ms;
  picker.setDashboard(d.get());

  const struct {
    int index;
    const char* result;  // "ms": digits followed by " ms"
    bool kept;           // the result goes with the connection
  } cases[] = {
      {1, "ms", true}, {2, "failed", false}, {3, "failed", false}, {0, "n/a", true}};
  // The closed port is made current on purpose, to check that a failed test of the current
  // connection leaves its card without a latency.
  d->select(QStringLiteral("B_node_1"));
  for (const auto& c : cases) {
    // A copy, because the entry in the dashboard's list changes when the result is stored.
    const ConnectionModel connection = d->connections().at(c.index);
    SCOPED_TRACE(connection.id.toStdString());
    picker.testSingle(connection.id);
    // "testing" while a connect is under way (an entry with nothing to connect to is done at once).
    if (ConnectionPicker::endpointOf(connection)) {
      EXPECT_EQ(picker.results().value(connection.id), QStringLiteral("testing"));
    }
    test::await(std::move(picker.task()));
    const QString result = picker.results().value(connection.id);
    if (QLatin1String(c.result) == QLatin1String("ms"))
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+ ms$")).match(result).hasMatch()) << result.toStdString();
    else
      EXPECT_EQ(result, QString::fromUtf8(c.result));
    // A test is a measurement, not a choice: the current connection and the saved one stay the
    // user's; a finished result goes with its connection in the list.
    EXPECT_EQ(d->currentId(), QStringLiteral("B_node_1"));
    EXPECT_EQ(saved(), QStringLiteral("B_node_1"));
    // "failed" is shown in the picker but not stored as a latency, while a time and "n/a" are. The
    // closed port and the node without an address therefore keep an empty latency.
    EXPECT_EQ(d->connections().at(c.index).latency.value_or(QString()), c.kept ? result : QString());
  }
  // The current connection (B_node_1, the closed port) failed: the card shows no latency.
  EXPECT_EQ(d->current()->latency.value_or(QString()), QString());
  // Testing the current connection when it answers shows its latency on the card.
  d->select(QStringLiteral("B_node_0"));
  picker.testSingle(QStringLiteral("B_node_0"));
  test::await(std::move(picker.task()));
  EXPECT_EQ(d->current()->latency.value_or(QString()), picker.results().value(QStringLiteral("B_node_0")));
  EXPECT_TRUE(d->current()->latency.value_or(QString()).endsWith(QStringLiteral(" ms")));
  EXPECT_EQ(open.isListening(), true);
}

TEST_F(HomeDashboardTest, TestAllWalksTheListAndLeavesTheUsersChoiceCurrent) {
  signIn();
  QTcpServer open;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
  const std::string three = R"({"servers":[{"id":"B","name":"Beta","type":"subscription"}]})";
  backend.injectFault("/servers", sealed(three));
  // All three nodes point at the same listener, so each of them must succeed.
  backend.injectFault("/servers/nodes", sealed(nodesReply(open.serverPort())));
  auto d = loadedDashboard();
  ASSERT_EQ(d->connections().size(), 3);
  // Neither the first nor the last entry, so a walk that moved the current connection would be
  // noticed wherever it stopped.
  d->select(QStringLiteral("B_node_1"));
  ConnectionPicker picker;
  picker.setDashboard(d.get());
  QElapsedTimer clock;
  clock.start();
  picker.testAll();
  // The walk does not hold the event loop: results arrive one after another while it runs.
  EXPECT_EQ(picker.results().value(QStringLiteral("B_node_0")), QStringLiteral("testing"));
  test::await(std::move(picker.task()));
  // The walk spends at least 100 ms on each entry, so three entries take 300 ms or more even
  // though loopback answers at once.
  EXPECT_GE(clock.elapsed(), 3 * 100);
  for (const QString& id : {QStringLiteral("B_node_0"), QStringLiteral("B_node_1"), QStringLiteral("B_node_2")})
    EXPECT_TRUE(picker.results().value(id).endsWith(QStringLiteral(" ms"))) << id.toStdString();
  // The walk measured; it did not choose.
  EXPECT_EQ(d->currentId(), QStringLiteral("B_node_1"));
  EXPECT_EQ(saved(), QStringLiteral("B_node_1"));
  EXPECT_TRUE(d->current()->latency.value_or(QString()).endsWith(QStringLiteral(" ms")));
}

TEST_F(HomeDashboardTest, EndpointsAreReadFromTheOutboundAsTheCoreConfigurationReadsThem) {
  // Gives "address:port", or "none" when there is no endpoint, so that each expectation below is a
  // single comparison.
  auto endpoint = [](const char* outbound) {
    ConnectionModel c;
    c.node = VpnNode{QStringLiteral("n"), QStringLiteral("vmess"), Json::parse(outbound)};
    const auto e = ConnectionPicker::endpointOf(c);
    return e ? e->first + QLatin1Char(':') + QString::number(e->second) : QStringLiteral("none");
  };
  EXPECT_EQ(endpoint(R"({"settings":{"vnext":[{"address":"example.net","port":443}]}})"),
            QStringLiteral("example.net:443"));
  EXPECT_EQ(endpoint(R"({"settings":{"servers":[{"address":"10.0.0.1","port":8388}]}})"),
            QStringLiteral("10.0.0.1:8388"));
  // An IPv6 address is kept as written, without brackets; the last colon belongs to the port.
  EXPECT_EQ(endpoint(R"({"settings":{"servers":[{"address":"::1","port":8388}]}})"), QStringLiteral("::1:8388"));
  EXPECT_EQ(endpoint(R"({"settings":{"servers":[{"address":"10.0.0.1"}]}})"), QStringLiteral("none"));
  // 70000 is above 65535, the highest port. It must be refused and not cut to 16 bits, which would
  // give 4464.
  EXPECT_EQ(endpoint(R"({"settings":{"servers":[{"address":"10.0.0.1","port":70000}]}})"), QStringLiteral("none"));
  // Settings of the wrong type must give no endpoint instead of throwing.
  EXPECT_EQ(endpoint(R"({"settings":"bad"})"), QStringLiteral("none"));
  // A connection without node data has nothing to connect to, which is why the picker reports
  // "n/a" for WireGuard entries.
  ConnectionModel wg;
  EXPECT_FALSE(ConnectionPicker::endpointOf(wg).has_value());
}

}  // namespace
}  // namespace vedovozi
