// The Servers tab's view-model against the reference backend: the list and its production-host
// filter, the phase guard, the node picker, the status bar, the diagnostics text and the WireGuard
// configuration sheet with its file.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/screens/servers/servers_tab.h"
#include "app/services/api_service.h"
#include "app/services/app_info.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/diagnostics.h"
#include "app/services/server_preference.h"
#include "app/services/session.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "backend/store.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "tests/support/test_protection.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSignalSpy>

#include <memory>

// Exercises the tab end to end: SetUp signs a fresh user in against a seeded backend, makeTab
// builds a tab on the fixture's API client, VPN service, navigator and notices, and the tests call
// it as the screen would. Most actions finish later, so a test starts one, polls with waitUntil
// and only then checks properties, notices and request counts. Engine states are pushed in through
// the VPN service's _update, and backend failures are injected just before the action that should
// meet them. The log and the device identity are shared by the whole process and are reset before
// each test. PrintTo lets a failed comparison show a QString as readable text.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

using test::BackendFixture;

// One account for the whole fixture: the same pair creates the user, carries the subscription and
// signs the client in, so the three must stay in step.
const std::string kEmail = "servers.user@example.com";
const std::string kPassword = "servers pass 7";

// Lets the VPN service register a device and report usage with nothing behind it: both coroutines
// finish at once without an error, so these two calls add no requests to the counts the tests
// check.
class AcceptingBackend : public VpnBackend {
 public:
  QCoro::Task<void> registerDevice() override { co_return; }
  QCoro::Task<void> reportUsage(qint64, qint64) override { co_return; }
};

// Builds a status from the initial one with fixed traffic figures, so only the phase, the error
// and the exit text differ between cases. The expected speed and totals lines in the status bar
// test are written out from these figures; changing a number here means changing them too.
VpnStatus statusOf(VpnPhase phase, std::optional<QString> error = std::nullopt,
                   std::optional<QString> exitInfo = std::nullopt) {
  VpnStatus status = VpnStatus::initial();
  status.phase = phase;
  status.nodeName = QStringLiteral("Oslo 2");
  status.elapsed = QStringLiteral("00:01:05");
  status.downSpeed = 2500;
  status.upSpeed = 999;
  status.downTotal = 1'500'000;
  status.upTotal = 12'000;
  status.error = std::move(error);
  status.exitInfo = std::move(exitInfo);
  return status;
}

// Keeps the order of the rows and adds an empty string for a row without a name, so a position in
// the result is also the row's position in the list. rowOf relies on that.
QStringList namesOf(const QVariantList& rows) {
  QStringList names;
  for (const QVariant& row : rows) names << row.toMap().value(QStringLiteral("name")).toString();
  return names;
}

// The tab borrows raw pointers to the navigator, the notices, the API client and the VPN service
// held here. A test keeps its tab in a local variable, which is destroyed before these members, so
// the pointers outlive it.
class ServersTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both are static state that would otherwise carry over from the previous test in the same
    // process; several tests count or compare log lines.
    VpnLog::resetForTests();
    DeviceIdentity::resetForTests();
    backend.seedDemo();
    backend.createUser(kEmail, kPassword, "Servers User");
    // The plan decides the speed on the configuration sheet: with "standard" the sheet test
    // expects "100 Mbps", and the test without a speed chip switches the same user to "premium".
    backend.activateSubscription(kEmail, "standard", "monthly");
    const QString dir = test::freshDir(QStringLiteral("servers"));
    // Only a path at this point; SetUp does not create the folder. A test that puts something of
    // its own there first has to call mkpath.
    documents = dir + QStringLiteral("/Documents");
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    auto session = std::make_shared<SessionStore>(
        prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    // The client is given this backend's own public key, so that the two can read each other's
    // sealed messages.
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    // Each step is awaited before the next one starts. The server address in particular has to be
    // set before the login, which sends the first request that needs it.
    test::await(api->init());
    test::await(api->setServerUrl(QString::fromStdString(backend.baseUrl())));
    test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
    test::await(api->login(QString::fromStdString(kEmail), QString::fromStdString(kPassword)));
    VpnServiceOptions options;
    // With no system proxy chosen, a connect in a test leaves the proxy settings of the machine
    // alone.
    options.systemProxy = SystemProxyKind::none;
    options.backend = std::make_shared<AcceptingBackend>();
    options.tempDir = test::freshDir(QStringLiteral("tmp"));
    vpn = std::make_unique<VpnService>(options);
  }

  // A started tab; `ready` waits for its first load.
  std::unique_ptr<ServersTab> makeTab(bool ready = true) {
    auto tab = std::make_unique<ServersTab>();
    // The tab is passed as the context's parent, so Qt deletes the context together with the tab
    // and nobody else has to free it.
    tab->setContext(new ScreenContext(
        {.navigator = &nav, .notices = &notices, .api = api.get(), .vpn = vpn.get(), .preferences = prefs},
        tab.get()));
    tab->setDocumentsDir(documents);
    // The refusal is thrown before the assignment, so a refused copy leaves the previous clipboard
    // text in place. The flag is read on each call, which lets a test break and repair the
    // clipboard while the tab is alive.
    tab->setClipboard([this](const QString& text) {
      if (clipboardBroken) throw AppException(QStringLiteral("clipboard busy"));
      clipboard = text;
    });
    // Counts the attempt before it may throw, so trayPopUps includes the refused ones and a test
    // can wait for a failure by its count.
    tab->setTrayMenu([this]() -> QCoro::Task<void> {
      ++trayPopUps;
      if (trayBroken) throw AppException(QStringLiteral("no notification area"));
      co_return;
    });
    // Started only after the context, the folder and the hooks are in place, because starting
    // sends the first request for the list.
    tab->start();
    if (ready) {
      // A failed load ends the wait as well, so a test that needs the list checks loaded() or
      // loadError() itself. EXPECT is used because gtest's ASSERT macros return without a value
      // and cannot stand in a function that returns one.
      EXPECT_TRUE(test::waitUntil([&] { return tab->loaded() || !tab->loadError().isEmpty(); }));
    }
    return tab;
  }

  // Gives the index that connectServer takes. An unknown name yields -1 from indexOf; the failure
  // is recorded, but -1 is still returned and the test goes on.
  int rowOf(const ServersTab& tab, const QString& name) const {
    const int row = static_cast<int>(namesOf(tab.servers()).indexOf(name));
    EXPECT_GE(row, 0) << "no row " << name.toStdString();
    return row;
  }

  // Adds a catalogue entry straight to the store, so it has to happen before the tab loads its
  // list. The sort value sets the place among the rows: 10, 11 and 12 come after both demo
  // servers. The country code is lower case on purpose; the picker test expects the Norwegian flag
  // from "no".
  void addServer(const std::string& id, const std::string& name, const std::string& type, const std::string& host,
                 std::int64_t port, std::int64_t sort) {
    backend::ServerSpec spec;
    spec.id = id;
    spec.name = name;
    spec.type = type;
    spec.country = "Norway";
    spec.countryCode = "no";
    spec.host = host;
    spec.port = port;
    spec.sort = sort;
    backend.store().addServer(spec);
  }

  // Texts in the order in which the notices are listed, so comparing the whole list also proves
  // that no other notice was shown.
  QStringList noticeTexts() const {
    QStringList texts;
    for (const Notices::Notice& n : notices.shown()) texts << n.text;
    return texts;
  }

  // Declared first and therefore destroyed last: the API client and the VPN service are gone
  // before the backend they talk to.
  BackendFixture backend;
  std::shared_ptr<Preferences> prefs;
  std::unique_ptr<ApiService> api;
  std::unique_ptr<VpnService> vpn;
  Navigator nav;
  Notices notices;
  QString documents;
  QString clipboard;
  bool clipboardBroken = false;
  int trayPopUps = 0;
  bool trayBroken = false;
};

TEST_F(ServersTabTest, RowsShowTheCatalogueInOrderWithTheirSubtitlesAndButtons) {
  auto tab = makeTab();
  ASSERT_TRUE(tab->loadError().isEmpty()) << tab->loadError().toStdString();
  const QVariantList rows = tab->servers();
  // The backend's order: the demo lists its subscription server first.
  ASSERT_EQ(namesOf(rows), (QStringList{"Local demo nodes", "Frankfurt WireGuard"}));
  // A WireGuard row names the country and host:port and offers "Config"; a subscription row
  // describes its nodes instead of an address and offers "Connect".
  const QVariantMap sub = rows[0].toMap(), wg = rows[1].toMap();
  EXPECT_EQ(wg["subtitle"].toString(), QStringLiteral("Germany \u00b7 127.0.0.1:51820"));
  EXPECT_EQ(wg["button"].toString(), QStringLiteral("Config"));
  // The flag is made of two regional indicator characters, here D and E for Germany.
  EXPECT_EQ(wg["flag"].toString(), QStringLiteral("\U0001F1E9\U0001F1EA"));
  EXPECT_EQ(sub["subtitle"].toString(), QStringLiteral("Localhost \u00b7 in-app VPN \u00b7 nodes auto-updated"));
  EXPECT_EQ(sub["button"].toString(), QStringLiteral("Connect"));
  EXPECT_FALSE(tab->busy());
}

// A server is hidden when its host is the production host and its port is 8899, unless the stored
// environment is development and a custom host is set. The three added servers separate the
// conditions: one meets both, one has only the host and one only the port, so just "Prod dev port"
// may come and go.
TEST_F(ServersTabTest, TheProductionHostOnPort8899IsListedOnlyInDevelopmentWithACustomHost) {
  const std::string prod = ServersTab::productionHost().toStdString();
  ASSERT_FALSE(prod.empty());
  addServer("p8899", "Prod dev port", "wireguard", prod, 8899, 10);
  addServer("p443", "Prod other port", "wireguard", prod, 443, 11);
  addServer("o8899", "Other host dev port", "wireguard", "10.9.8.7", 8899, 12);
  const QStringList all{"Local demo nodes", "Frankfurt WireGuard", "Prod dev port", "Prod other port",
                        "Other host dev port"};
  // Differs from the full list by that one name, so a case fails as well if the filter drops a
  // server it should keep or changes the order.
  QStringList withoutDevPort = all;
  withoutDevPort.removeAll(QStringLiteral("Prod dev port"));
  const struct {
    // An empty env means that nothing is saved for the case, which checks the default. An empty
    // custom host counts as none: development alone does not turn the mode on.
    const char* what;
    QString env;
    std::optional<QString> customHost;
    bool development;
    QStringList shown;
  } cases[] = {
      {"nothing stored", QString(), std::nullopt, false, withoutDevPort},
      {"production", ServerPreferenceStore::kProduction, std::nullopt, false, withoutDevPort},
      {"development without a custom host", ServerPreferenceStore::kDevelopment, QString(), false, withoutDevPort},
      {"development with a custom host", ServerPreferenceStore::kDevelopment, QStringLiteral("http://10.0.0.5:8899"),
       true, all},
      {"production with a stale custom host", ServerPreferenceStore::kProduction,
       QStringLiteral("http://10.0.0.5:8899"), false, withoutDevPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The preferences live for the whole test, so what the previous case stored must go first;
    // otherwise "nothing stored" would only hold for the first case.
    for (const char* key : {"dedav_server_env", "dedav_custom_host", "dedav_custom_port"})
      prefs->remove(QString::fromLatin1(key));
    if (!c.env.isEmpty()) {
      ServerPreferenceStore store(prefs);
      test::await(store.save(c.env, c.customHost, 8899));
    }
    // A new tab for each case, so that the mode and the list are worked out from the preferences
    // just stored.
    auto tab = makeTab();
    EXPECT_EQ(tab->developmentMode(), c.development);
    EXPECT_EQ(namesOf(tab->servers()), c.shown);
  }
}

// The injected 503 is used up by one request: the first reload fails and the next one gets the
// real list again.
TEST_F(ServersTabTest, ALoadFailureShowsItsTextAndRetryBringsTheListBack) {
  auto tab = makeTab();
  ASSERT_TRUE(tab->loaded());
  test::Fault down;
  down.status = 503;
  backend.injectFault("/servers", down);
  tab->reload();
  ASSERT_TRUE(test::waitUntil([&] { return !tab->loadError().isEmpty(); }));
  // The earlier list is kept, but the error is what the tab shows.
  EXPECT_TRUE(tab->loaded());
  tab->reload();
  ASSERT_TRUE(test::waitUntil([&] { return tab->loadError().isEmpty(); }));
  EXPECT_EQ(tab->servers().size(), 2);
  // The first load, the failed reload and the retry make three, so a failed request is not
  // repeated by the tab on its own.
  EXPECT_EQ(backend.requestCount("/servers"), 3);
}

// The session is ended on the backend by another client holding it; a reload of the list then
// leads to the login screen instead of showing the backend's "session expired" on the tab.
TEST_F(ServersTabTest, AReloadOfASessionEndedElsewhereLeadsToTheLoginScreen) {
  auto tab = makeTab();
  ASSERT_TRUE(tab->loaded());
  // Gives the navigator a screen to leave, so that the stack checked below shows "/login"
  // replacing everything and not merely being put on top.
  nav.replaceAll(QStringLiteral("/home"));
  // The second client signs out with the app's own token. The app still holds that token and
  // believes it is signed in, while the backend no longer accepts it.
  test::SealedClient elsewhere(backend.baseUrl(), backend.serverPublicKeyB64());
  const auto ended = elsewhere.call("/auth/logout", test::SealedClient::Json::object(),
                                    api->session().token.value_or(QString()).toStdString());
  ASSERT_EQ(ended.status, 200) << ended.body;
  tab->reload();
  ASSERT_TRUE(test::waitUntil([&] { return nav.current() == QLatin1String("/login"); }));
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
  // The dead token is dropped as well, otherwise the app would still count as signed in on the
  // login screen.
  EXPECT_FALSE(api->session().hasToken());
  EXPECT_EQ(tab->loadError(), QString());
  EXPECT_TRUE(noticeTexts().isEmpty()) << noticeTexts().join(QStringLiteral(" | ")).toStdString();
}

// Covers a coroutine that resumes after its owner is gone: it must neither touch the deleted tab
// nor show a notice.
TEST_F(ServersTabTest, ATabClosedWhileItsRequestRunsEndsQuietly) {
  test::Fault slow;
  // Holds the answer back long enough for the tab to be deleted while the request is still under
  // way.
  slow.delay = std::chrono::milliseconds(300);
  backend.injectFault("/servers", slow);
  auto tab = makeTab(false);
  tab.reset();
  ASSERT_TRUE(test::waitUntil([&] { return backend.requestCount("/servers") == 1; }));
  // The condition is never true, so this simply lets time pass: 500 ms against a delay of 300 ms,
  // enough for the answer to arrive with the tab already gone.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_TRUE(notices.shown().isEmpty());
}

// Runs each phase other than disconnected against both kinds of server, because a subscription and
// a WireGuard server take different paths after the guard.
TEST_F(ServersTabTest, OnlyADisconnectedEngineConnectsAndBothButtonsSayWhy) {
  auto tab = makeTab();
  for (VpnPhase phase : {VpnPhase::connecting, VpnPhase::connected, VpnPhase::disconnecting}) {
    for (const char* server : {"Local demo nodes", "Frankfurt WireGuard"}) {
      SCOPED_TRACE(phaseName(phase).toStdString() + " / " + server);
      // Each round expects exactly one notice, so the one from the round before has to go.
      notices.clearForTests();
      vpn->_update(statusOf(phase));
      // A pushed status reaches the tab a little later; without the wait the tab could still see
      // the previous phase when the button is pressed.
      ASSERT_TRUE(test::waitUntil([&] { return tab->status().phase == phase; }));
      tab->connectServer(rowOf(*tab, QString::fromLatin1(server)));
      // Checked without waiting: the guard refuses inside connectServer itself, before anything
      // asynchronous starts.
      ASSERT_EQ(notices.shown().size(), 1);
      EXPECT_EQ(notices.shown()[0].text, QStringLiteral("Disconnect first, then connect to another server."));
      EXPECT_EQ(notices.shown()[0].color, ServersTab::kWarningColor);
      EXPECT_EQ(notices.shown()[0].durationMs, 6000);
      EXPECT_FALSE(tab->busy());
      EXPECT_FALSE(tab->pickerOpen());
      EXPECT_FALSE(tab->configOpen());
    }
  }
  // No request in any round means that the guard comes before the backend is asked, not just
  // before the picker or the sheet opens.
  EXPECT_EQ(backend.requestCount("/servers/nodes"), 0);
  EXPECT_EQ(backend.requestCount("/servers/config"), 0);
}

TEST_F(ServersTabTest, ASubscriptionWithoutNodesOnlyFlashesBusy) {
  addServer("empty-sub", "Empty subscription", "subscription", "127.0.0.1", 0, 5);
  auto tab = makeTab();
  // Created after the first load, so it counts only the changes made by the connect below.
  QSignalSpy busy(tab.get(), &ServersTab::busyChanged);
  tab->connectServer(rowOf(*tab, QStringLiteral("Empty subscription")));
  // Busy is already set when connectServer returns, which leaves no moment in which a second press
  // could start another request.
  EXPECT_TRUE(tab->busy());
  // Two changes, on and then off. Waiting for the count rather than for "not busy" also proves
  // that the flag was announced each time.
  ASSERT_TRUE(test::waitUntil([&] { return busy.count() == 2; }));
  EXPECT_FALSE(tab->busy());
  EXPECT_FALSE(tab->pickerOpen());
  EXPECT_TRUE(notices.shown().isEmpty());
  EXPECT_EQ(backend.requestCount("/servers/nodes"), 1);
}

// The toast carries the "message" field of the sealed answer, not its "error" code or the HTTP
// status. Both requests a connect can make are refused in turn.
TEST_F(ServersTabTest, FailedCatalogueRequestsToastTheirTextInRed) {
  auto tab = makeTab();
  test::Fault refused;
  refused.status = 403;
  refused.sealBody = true;
  refused.body = R"({"ok": false, "error": "forbidden", "message": "Your plan does not include this server."})";
  for (const char* path : {"/servers/nodes", "/servers/config"}) {
    SCOPED_TRACE(path);
    notices.clearForTests();
    // Injected again in each round, since a fault belongs to one path.
    backend.injectFault(path, refused);
    // The kind of server decides the request: the subscription row asks for its nodes, the
    // WireGuard row for a configuration. Row and path have to match, or the fault would never be
    // met.
    tab->connectServer(rowOf(*tab, QString::fromLatin1(path) == QLatin1String("/servers/nodes")
                                       ? QStringLiteral("Local demo nodes")
                                       : QStringLiteral("Frankfurt WireGuard")));
    EXPECT_TRUE(tab->busy());
    ASSERT_TRUE(test::waitUntil([&] { return !tab->busy(); }));
    ASSERT_EQ(notices.shown().size(), 1);
    EXPECT_EQ(notices.shown()[0].text, QStringLiteral("Your plan does not include this server."));
    EXPECT_EQ(notices.shown()[0].color, ServersTab::kErrorColor);
    EXPECT_EQ(notices.shown()[0].durationMs, 6000);
    EXPECT_FALSE(tab->pickerOpen());
    EXPECT_FALSE(tab->configOpen());
  }
}

TEST_F(ServersTabTest, NodeFilterMatchesTheNameOrTheRawProtocolIgnoringCase) {
  // Both strings are decoded as UTF-8, because one of the names has a letter outside ASCII.
  auto node = [](const char* name, const char* protocol) {
    VpnNode n;
    n.name = QString::fromUtf8(name);
    n.protocol = QString::fromUtf8(protocol);
    return n;
  };
  const QList<VpnNode> nodes{node("Oslo A", "vless"), node("Oslo B", "vmess"), node("Bergen", "shadowsocks"),
                             node("Vlorë", "trojan")};
  // The filter returns positions in the unfiltered list, in ascending order, not the nodes
  // themselves. For "VL" that is {0, 3}, so the second row shown is the fourth node; whoever uses
  // the result has to look the node up by that number.
  const struct {
    const char* filter;
    QList<int> shown;
  } cases[] = {
      {"", {0, 1, 2, 3}},
      {"VL", {0, 3}},        // vless by protocol, Vlorë by name
      {"oslo b", {1}},       // the name, whatever the case
      {"shadowsocks", {2}},  // the raw protocol, not its label "SS"
      {"ss", {0, 1}},        // vless and vmess contain it, shadowsocks does not
      {"VLORË", {3}},        // lower-casing is not only ASCII
      {"zzz", {}},
      {" ", {0, 1}},         // a blank is a query like any other: the names with one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(ServersTab::filterNodes(nodes, QString::fromUtf8(c.filter)), c.shown);
  }
}

// Follows one picker from opening through filtering, dismissing and reopening to a pick. The nodes
// are malformed on purpose, so that the pick ends in a predictable failure and no tunnel is
// needed.
TEST_F(ServersTabTest, ThePickerListsTheNodesFiltersThemAndConnectsThePickedOne) {
  addServer("broken-sub", "Broken nodes", "subscription", "127.0.0.1", 0, 6);
  backend::NodeSpec broken;
  broken.serverId = "broken-sub";
  broken.name = "Broken VLESS";
  // "streamSettings" is a string where an object belongs. The node can still be listed, since
  // listing needs only its name and protocol; the fault comes out when it is connected.
  broken.outbound = Json::parse(R"({"protocol": "vless", "streamSettings": "tls"})");
  backend.store().addNode(broken);
  // The same spec is reused for the second node, so it needs an id of its own besides the name and
  // the protocol.
  broken.name = "Other VMess";
  broken.id = "other";
  broken.outbound = Json::parse(R"({"protocol": "vmess", "streamSettings": "tls"})");
  backend.store().addNode(broken);
  auto tab = makeTab();
  tab->connectServer(rowOf(*tab, QStringLiteral("Broken nodes")));
  ASSERT_TRUE(test::waitUntil([&] { return tab->pickerOpen(); }));
  EXPECT_FALSE(tab->busy()) << "busy is not held while the picker is open";
  EXPECT_EQ(tab->pickerTitle(), QStringLiteral("VedovOZI \u00b7 Broken nodes"));
  // The flag comes from the server's country code "no", turned into the regional indicators N and
  // O.
  EXPECT_EQ(tab->pickerFlag(), QStringLiteral("\U0001F1F3\U0001F1F4"));
  EXPECT_EQ(tab->pickerCount(), QStringLiteral("2 nodes"));
  EXPECT_EQ(namesOf(tab->pickerNodes()), (QStringList{"Broken VLESS", "Other VMess"}));
  // The row shows a label for the protocol, while the filter works on the raw value "vless".
  EXPECT_EQ(tab->pickerNodes()[0].toMap()["protocol"].toString(), QStringLiteral("VLESS"));

  tab->setFilterText(QStringLiteral("VL"));
  EXPECT_EQ(namesOf(tab->pickerNodes()), QStringList{"Broken VLESS"});
  EXPECT_EQ(tab->pickerCount(), QStringLiteral("2 nodes")) << "the header counts every node";
  tab->setFilterText(QStringLiteral("nothing like it"));
  EXPECT_TRUE(tab->pickerNodes().isEmpty());
  // An empty filter means no filter, so both nodes are back without asking the backend again.
  tab->setFilterText(QString());
  EXPECT_EQ(tab->pickerNodes().size(), 2);

  // Dismissing starts nothing; opening again starts with an empty filter.
  tab->setFilterText(QStringLiteral("vl"));
  tab->closePicker();
  EXPECT_FALSE(tab->pickerOpen());
  tab->connectServer(rowOf(*tab, QStringLiteral("Broken nodes")));
  ASSERT_TRUE(test::waitUntil([&] { return tab->pickerOpen(); }));
  EXPECT_EQ(tab->filterText(), QString());

  // The picked node's connect fails (its outbound is malformed): the picker is closed, the failure
  // toasted in red.
  tab->setFilterText(QStringLiteral("vl"));
  // The index refers to the rows as listed; with "vl" typed in, that is the single row "Broken
  // VLESS".
  tab->pickNode(0);
  // The picker closes at once, before the outcome is known, which is why the failure has to be
  // shown as a notice.
  EXPECT_FALSE(tab->pickerOpen());
  ASSERT_TRUE(test::waitUntil([&] { return !notices.shown().isEmpty(); }));
  EXPECT_TRUE(notices.shown()[0].text.contains(QStringLiteral("streamSettings")))
      << notices.shown()[0].text.toStdString();
  EXPECT_EQ(notices.shown()[0].color, ServersTab::kErrorColor);
  EXPECT_EQ(notices.shown()[0].durationMs, 6000);
  // A failed connect must end in disconnected, otherwise the phase guard would refuse the next
  // attempt.
  EXPECT_EQ(vpn->status().phase, VpnPhase::disconnected);
}

TEST_F(ServersTabTest, StatusBarByPhaseErrorAndExit) {
  using P = VpnPhase;
  // An absent error that can be passed by name, so that a case can give an exit text, which is the
  // third argument.
  const std::optional<QString> none;
  const QString exit = QStringLiteral("203.0.113.9 (Norway) \u00b7 41 ms");
  // Worked out from statusOf with steps of 1000, not 1024: 2500 becomes "2.5 KB/s", while 999 is
  // still below the first step and stays "999 B/s" without a decimal.
  const QString speeds = QStringLiteral("00:01:05  \u00b7  \u2193 2.5 KB/s  \u00b7  \u2191 999 B/s");
  // In the same way 1'500'000 becomes "1.5 MB" and 12'000 becomes "12.0 KB"; the decimal is kept
  // even when it is zero.
  const QString totals = QStringLiteral("this session:  \u2193 1.5 MB  \u00b7  \u2191 12.0 KB");
  const struct {
    const char* what;
    VpnStatus status;
    // The bar is hidden only when disconnected with no error at all. An error made of blanks still
    // brings it up, although it then has no text to show and the title stays "Disconnected".
    bool visible;
    QString title;
    // Follows the phase alone: disconnected is "error" even when idle, both phases in between are
    // "warning", and connected stays "success" with an error present.
    QString tone;
    bool lines;       // the speed and totals lines and "Disconnect"
    QString exitLine;
    // Shown while connected without a readable error. Once there is one, the error section takes
    // its place; an error of blanks does not count.
    bool diagnosticsRow;
    // An error gets its section only when disconnected or connected. While connecting or
    // disconnecting the text is still carried in errorText but not shown, because it may stem from
    // the attempt before.
    bool errorSection;
    // The error is trimmed, one leading "Exception:" is removed and the rest is trimmed again: "
    // Exception:  core died\n" gives "core died". The prefix counts only at the very start and in
    // this exact case, so in "Exception: a\nException: b" the second one stays.
    QString errorText;
  } cases[] = {
      {"idle", statusOf(P::disconnected), false, "Disconnected", "error", false, "", false, false, ""},
      {"disconnected, blanks only", statusOf(P::disconnected, QStringLiteral(" \n\t ")), true, "Disconnected",
       "error", false, "", false, false, ""},
      {"disconnected, Exception prefix", statusOf(P::disconnected, QStringLiteral("  Exception:  core died\n")), true,
       "VPN error", "error", false, "", false, true, "core died"},
      {"disconnected, multi-line", statusOf(P::disconnected, QStringLiteral("Exception: a\nException: b")), true,
       "VPN error", "error", false, "", false, true, "a\nException: b"},
      {"disconnected, prefix inside only", statusOf(P::disconnected, QStringLiteral("Probe: Exception: x")), true,
       "VPN error", "error", false, "", false, true, "Probe: Exception: x"},
      {"disconnected, lower-case prefix kept", statusOf(P::disconnected, QStringLiteral("exception: x")), true,
       "VPN error", "error", false, "", false, true, "exception: x"},
      {"connecting", statusOf(P::connecting), true, "Connecting\u2026", "warning", false, "", false, false, ""},
      {"connecting with an error", statusOf(P::connecting, QStringLiteral("Exception: old")), true,
       "Connecting\u2026", "warning", false, "", false, false, "old"},
      {"disconnecting with an error", statusOf(P::disconnecting, QStringLiteral("old")), true,
       "Disconnecting\u2026", "warning", false, "", false, false, "old"},
      {"connected without exit", statusOf(P::connected), true, "Connected \u00b7 Oslo 2", "success", true, "",
       true, false, ""},
      {"connected with exit", statusOf(P::connected, none, exit), true, "Connected \u00b7 Oslo 2", "success", true,
       QStringLiteral("exit: ") + exit, true, false, ""},
      {"connected, blanks only", statusOf(P::connected, QStringLiteral("   ")), true, "Connected \u00b7 Oslo 2",
       "success", true, "", true, false, ""},
      {"connected with an error", statusOf(P::connected, QStringLiteral("Exception:\tNode unreachable"), exit),
       true, "Connected \u00b7 Oslo 2", "success", true, QStringLiteral("exit: ") + exit, false, true,
       "Node unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A static function of the status alone, so the cases need no tab, no stream and no waiting.
    const ServersTab::StatusBar bar = ServersTab::statusBarFor(c.status);
    EXPECT_EQ(bar.visible, c.visible);
    EXPECT_EQ(bar.title, c.title);
    EXPECT_EQ(bar.tone, c.tone);
    EXPECT_EQ(bar.speedLine, c.lines ? speeds : QString());
    EXPECT_EQ(bar.totalsLine, c.lines ? totals : QString());
    EXPECT_EQ(bar.showDisconnect, c.lines);
    EXPECT_EQ(bar.exitLine, c.exitLine);
    EXPECT_EQ(bar.showDiagnosticsRow, c.diagnosticsRow);
    EXPECT_EQ(bar.showErrorSection, c.errorSection);
    // An absent text and an empty one are treated alike here; the table writes both as "".
    EXPECT_EQ(bar.errorText.value_or(QString()), c.errorText);
  }
}

TEST_F(ServersTabTest, TheBarFollowsTheStatusStreamUntilTheTabEnds) {
  // Pushed before the tab exists, so the tab can know it only by reading the current status when
  // it starts; the stream brings only what comes later.
  vpn->_update(statusOf(VpnPhase::connecting));
  auto tab = makeTab();
  EXPECT_EQ(tab->statusBarMap()["title"].toString(), QStringLiteral("Connecting\u2026")) << "taken at start";
  vpn->_update(statusOf(VpnPhase::connected));
  ASSERT_TRUE(test::waitUntil([&] { return tab->status().phase == VpnPhase::connected; }));
  // The phase stays the same and only the clock moves on, so the bar has to follow every status
  // and not just a change of phase.
  VpnStatus later = statusOf(VpnPhase::connected);
  later.elapsed = QStringLiteral("00:01:06");
  vpn->_update(later);
  ASSERT_TRUE(test::waitUntil(
      [&] { return tab->statusBarMap()["speedLine"].toString().startsWith(QStringLiteral("00:01:06")); }));
  QSignalSpy changed(tab.get(), &ServersTab::statusChanged);
  tab.reset();
  vpn->_update(statusOf(VpnPhase::disconnecting));  // no listener left to reach a deleted tab
  // Gives a late delivery time to happen while the test is still running, where it would be
  // noticed.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
}

TEST_F(ServersTabTest, DiagnosticsTextLineByLine) {
  // Fixes the name and build number that the header prints, so the expected text does not depend
  // on the real build.
  AppInfo::setForTests(QStringLiteral("1.2.12"), QStringLiteral("12"));
  VpnLog::log(QStringLiteral("connect: first"));
  VpnLog::warn(QStringLiteral("self-check: second"));
  auto tab = makeTab();
  vpn->_update(statusOf(VpnPhase::connected, QStringLiteral("Exception:  Node unreachable")));
  ASSERT_TRUE(test::waitUntil([&] { return tab->status().phase == VpnPhase::connected; }));
  // Local time, as in the stamp. Because the microseconds below are derived from this value, the
  // expected text holds in any time zone.
  const QDateTime at(QDate(2026, 3, 4), QTime(5, 6, 7, 8));
  const struct {
    const char* what;
    // The clock counts microseconds since the epoch. 05:06:07 and 8 ms plus 9 µs prints as
    // ".008009"; with no microseconds left over, the stamp stops after three digits, ".008".
    qint64 micros;
    QString stamp;
  } clocks[] = {
      {"microseconds", at.toMSecsSinceEpoch() * 1000 + 9, "2026-03-04T05:06:07.008009"},
      {"whole millisecond", at.toMSecsSinceEpoch() * 1000, "2026-03-04T05:06:07.008"},
  };
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.what);
    // The wait below ends when the clipboard is no longer empty, so the text of the previous round
    // has to be cleared or it would end at once.
    clipboard.clear();
    notices.clearForTests();
    tab->setClock([&] { return c.micros; });
    const QString dump = VpnLog::dump();  // before the copy adds nothing to the log
    tab->copyDiagnostics();
    ASSERT_TRUE(test::waitUntil([&] { return !clipboard.isEmpty(); }));
    // The error goes in raw, with its prefix and both blanks, unlike in the status bar, which
    // trims it for reading.
    const QString header = QStringLiteral(
                               "--- VedovOZI diagnostics %1 ---\n"
                               "platform: %2\n"
                               "app version: 1.2.12 (12)\n"
                               "battery-optimization exempt: true (false = the system may kill the VPN core)\n"
                               "vpn interfaces: n/a (desktop)\n"
                               "system vpn: n/a (desktop)\n"
                               "tun2socks: n/a (desktop)\n"
                               "private dns: n/a (desktop)\n"
                               "phase: connected \u00b7 node: Oslo 2\n"
                               "error: Exception:  Node unreachable\n"
                               "--- last log lines (newest last) ---\n")
                               .arg(c.stamp, Diagnostics::platform());
    // Compared as a whole: the header is followed by the log exactly as dumped, so an extra, lost
    // or reordered line fails.
    EXPECT_EQ(clipboard, header + dump);
    EXPECT_TRUE(dump.contains(QStringLiteral("self-check: second")));
    EXPECT_FALSE(clipboard.endsWith(QLatin1Char('\n')));
    ASSERT_EQ(notices.shown().size(), 1);
    EXPECT_EQ(notices.shown()[0].text, QStringLiteral("Diagnostics copied \u2014 paste it in the chat"));
    EXPECT_EQ(notices.shown()[0].durationMs, 2000);
  }
#ifndef _WIN32
  // The header above takes the platform text from the same function and would agree with whatever
  // it returns, so its content is checked here. Elsewhere than on Windows it starts with the
  // kernel type and a blank.
  EXPECT_TRUE(Diagnostics::platform().startsWith(QSysInfo::kernelType() + QLatin1Char(' ')));
#endif
}

TEST_F(ServersTabTest, CopyErrorTrayMenuAndABrokenClipboard) {
  auto tab = makeTab();
  vpn->_update(statusOf(VpnPhase::disconnected, QStringLiteral("Exception: Xray core stopped (exit 23)")));
  ASSERT_TRUE(test::waitUntil([&] { return tab->status().error.has_value(); }));
  tab->copyError();
  // The cleaned text from the status bar is copied, without the "Exception:" prefix. It is there
  // as soon as copyError returns.
  EXPECT_EQ(clipboard, QStringLiteral("Xray core stopped (exit 23)"));
  EXPECT_EQ(noticeTexts(), QStringList{"Error copied \u2014 paste it in the chat"});

  // A clipboard that refuses: no notice, nothing else.
  clipboardBroken = true;
  notices.clearForTests();
  tab->copyError();
  tab->copyDiagnostics();
  // copyDiagnostics finishes later, so some time has to pass before the absence of a notice means
  // anything.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(notices.shown().isEmpty());

  // The tray test: a failure is only logged.
  tab->testTrayMenu();
  trayBroken = true;
  tab->testTrayMenu();
  // Both attempts count, the refused one included, so a count of two tells that the failing call
  // has been made as well.
  ASSERT_TRUE(test::waitUntil([&] { return trayPopUps == 2; }));
  EXPECT_TRUE(notices.shown().isEmpty());
  // One line and not two: the pop-up that worked leaves no such entry, only the failure does.
  EXPECT_EQ(VpnLog::dump().count(QStringLiteral("test tray menu")), 1);
  EXPECT_TRUE(VpnLog::dump().contains(QStringLiteral("no notification area")));
}

TEST_F(ServersTabTest, LifecycleChangesAreLoggedAndAResumeChecksTheEngine) {
  // The log uses its own words for Qt's states; note that suspended is written as "paused".
  const struct {
    Qt::ApplicationState state;
    const char* name;
  } cases[] = {
      {Qt::ApplicationActive, "resumed"},
      {Qt::ApplicationInactive, "inactive"},
      {Qt::ApplicationHidden, "hidden"},
      {Qt::ApplicationSuspended, "paused"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServersTab::lifecycleName(c.state), QString::fromLatin1(c.name));

  auto tab = makeTab();
  // Drops what building the tab has logged, so that only the two changes announced below can
  // match.
  VpnLog::resetForTests();
  // Through the application's own notification.
  const auto announce = [](Qt::ApplicationState state) {
    // Emits the signal of qApp by name. The direct connection makes the call run before
    // invokeMethod returns, so the log can be read right after it without waiting.
    QMetaObject::invokeMethod(qApp, "applicationStateChanged", Qt::DirectConnection,
                              Q_ARG(Qt::ApplicationState, state));
  };
  announce(Qt::ApplicationInactive);
  announce(Qt::ApplicationActive);
  EXPECT_EQ(VpnLog::lines().filter(QStringLiteral("app lifecycle: ")).size(), 2) << VpnLog::dump().toStdString();
  EXPECT_TRUE(VpnLog::dump().contains(QStringLiteral("app lifecycle: inactive")));
  EXPECT_TRUE(VpnLog::dump().contains(QStringLiteral("app lifecycle: resumed")));
  // Once the tab has ended it listens no more.
  tab.reset();
  // Emptied again, because the two lines from before would otherwise still be found.
  VpnLog::resetForTests();
  announce(Qt::ApplicationInactive);
  EXPECT_TRUE(VpnLog::lines().filter(QStringLiteral("app lifecycle: ")).isEmpty());
}

TEST_F(ServersTabTest, TheConfigurationSheetCopiesAndSavesTheBackendsConfiguration) {
  auto tab = makeTab();
  tab->connectServer(rowOf(*tab, QStringLiteral("Frankfurt WireGuard")));
  EXPECT_TRUE(tab->busy());
  ASSERT_TRUE(test::waitUntil([&] { return tab->configOpen(); }));
  // Waited for separately, since the sheet may open a moment before the busy flag drops.
  ASSERT_TRUE(test::waitUntil([&] { return !tab->busy(); }));
  EXPECT_EQ(tab->configTitle(), QStringLiteral("VedovOZI \u00b7 Frankfurt WireGuard"));
  EXPECT_EQ(tab->configFlag(), QStringLiteral("\U0001F1E9\U0001F1EA"));
  // Comes from the speed of the "standard" plan given in SetUp.
  EXPECT_EQ(tab->configSpeed(), QStringLiteral("100 Mbps"));
  EXPECT_TRUE(tab->configText().startsWith(QStringLiteral("[Interface]\nPrivateKey = ")));
  EXPECT_EQ(ServersTab::configHelp().size(), 4);

  // Saving twice writes the same file twice, with two notices of the same path; the sheet stays.
  const QString path = QDir::toNativeSeparators(documents + QStringLiteral("/VedovOZI_Frankfurt_WireGuard.conf"));
  // The awaitable form of saving: it returns the native path once the file is written, or nullopt
  // if nothing was saved.
  EXPECT_EQ(test::await(tab->_saveConfig()), path);
  // Without this the second save would find the file, put the question about replacing it and
  // return nullopt.
  QFile::remove(path);
  EXPECT_EQ(test::await(tab->_saveConfig()), path);
  // The text is read back from the file and compared with the sheet, so neither an encoding nor a
  // line ending may change on the way.
  EXPECT_EQ(QString::fromUtf8(test::readFile(path)), tab->configText());
  EXPECT_EQ(noticeTexts(), (QStringList{QStringLiteral("Saved to ") + path, QStringLiteral("Saved to ") + path}));
  EXPECT_EQ(notices.shown()[0].durationMs, 4000);
  EXPECT_TRUE(tab->configOpen());
#ifndef _WIN32
  // The file holds a private key, so neither the group nor others may read it. Windows has no such
  // permission bits, hence the condition around this check.
  EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
#endif

  // A clipboard that refuses leaves the sheet open and shows nothing.
  notices.clearForTests();
  clipboardBroken = true;
  tab->copyConfig();
  EXPECT_TRUE(tab->configOpen());
  EXPECT_TRUE(notices.shown().isEmpty());
  clipboardBroken = false;
  // Taken before copying, because a successful copy closes the sheet and its text can no longer be
  // relied on afterwards.
  const QString config = tab->configText();
  tab->copyConfig();
  EXPECT_EQ(clipboard, config);
  EXPECT_FALSE(tab->configOpen());
  EXPECT_EQ(noticeTexts(), QStringList{"Config copied to clipboard"});
  EXPECT_EQ(notices.shown()[0].durationMs, 4000);
}

TEST_F(ServersTabTest, AConfigurationWithoutSpeedShowsNoChip) {
  // Replaces the plan from SetUp before the configuration is requested. An empty speed is what
  // tells the sheet to leave the chip out.
  backend.activateSubscription(kEmail, "premium", "monthly");  // no speed limit
  auto tab = makeTab();
  tab->connectServer(rowOf(*tab, QStringLiteral("Frankfurt WireGuard")));
  ASSERT_TRUE(test::waitUntil([&] { return tab->configOpen(); }));
  EXPECT_EQ(tab->configSpeed(), QString());
}

TEST_F(ServersTabTest, SaveTargetKeepsTheLastPathElementAndRefusesDeviceNamesAndOtherKindsOfFile) {
  const QString docs = QStringLiteral("/home/u/Documents");
  // Builds the expected path with the separators of the platform, as the tab shows and returns it.
  const auto in = [&](const QString& name) { return QDir::toNativeSeparators(docs + QLatin1Char('/') + name); };
  const struct {
    // The file name as the server sends it. Both "/" and "\\" separate folders on every platform,
    // so "C:\\Windows\\evil.conf" comes down to "evil.conf" even where a backslash is an ordinary
    // character in a name.
    const char* sent;
    const char* file;  // the file written
    // A name is refused if it does not end in ".conf" in any case, has nothing before that ending,
    // or has a Windows device name before its first dot. Blanks before the dot do not help, so
    // "NUL .conf" is refused like "nul.conf", while "CONSOLE.conf" and "COM0.conf" only resemble
    // device names and pass. The rule is the same on every platform.
    bool refused;
  } cases[] = {
      {"VedovOZI_Frankfurt.conf", "VedovOZI_Frankfurt.conf", false},
      {"..\\..\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.conf", "x.conf", false},
      {"C:\\Windows\\evil.conf", "evil.conf", false},
      {"My Tunnel (1) .conf", "My Tunnel (1) .conf", false},  // the rest is kept as sent
      {"Tunnel.CONF", "Tunnel.CONF", false},
      {"CONSOLE.conf", "CONSOLE.conf", false},
      {"COM0.conf", "COM0.conf", false},
      // Only a WireGuard configuration: the server does not choose the kind of file.
      {"..\\..\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.bat", "x.bat", true},
      {"../../.config/autostart/x.desktop", "x.desktop", true},
      {"/etc/passwd", "passwd", true},
      {"vpn", "vpn", true},
      {"tunnel.conf.exe", "tunnel.conf.exe", true},
      {"tunnel.conf ", "tunnel.conf ", true},
      {".conf", ".conf", true},
      {"", "", true},
      {".", ".", true},
      {"..", "..", true},
      {"a/..", "..", true},
      {"dir\\", "", true},
      {"CON", "CON", true},
      {"nul.conf", "nul.conf", true},
      {"Com1.txt", "Com1.txt", true},
      {"LPT9", "LPT9", true},
      {"aux.tar.gz", "aux.tar.gz", true},
      {"NUL .conf", "NUL .conf", true},
      {"x/../PRN", "PRN", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const ServersTab::SaveTarget target = ServersTab::saveTarget(docs, QString::fromUtf8(c.sent));
    // The path is filled in for refused names too, since the notice about the failure names it.
    // For "dir\\" the last element is empty and the path ends with the separator.
    EXPECT_EQ(target.path, in(QString::fromUtf8(c.file)));
    EXPECT_EQ(!target.error.isEmpty(), c.refused) << target.error.toStdString();
  }
}

TEST_F(ServersTabTest, AnUnsafeOrUnwritableFileIsNotSavedAndSaysSo) {
  // Makes the next configuration request answer with a file name of the test's choice. The body is
  // sealed like a real answer, so it takes the normal way through the client.
  auto configFor = [&](const std::string& filename) {
    test::Fault fault;
    fault.sealBody = true;
    fault.body = Json{{"ok", true},
                      {"type", "wireguard"},
                      {"config", "[Interface]\nPrivateKey = abc\n"},
                      {"filename", filename},
                      {"speed_mbps", 50}}
                     .dump();
    backend.injectFault("/servers/config", fault);
  };
  auto tab = makeTab();
  const int row = rowOf(*tab, QStringLiteral("Frankfurt WireGuard"));
  // Closes the old sheet first, so that the open sheet waited for belongs to the new answer. The
  // ASSERT inside leaves only this lambda, not the test around it.
  auto open = [&] {
    tab->closeConfig();
    tab->connectServer(row);
    ASSERT_TRUE(test::waitUntil([&] { return tab->configOpen() && !tab->busy(); }));
  };

  // A name that climbs out of the documents folder lands inside it.
  configFor("..\\..\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.conf");
  open();
  const QString inside = QDir::toNativeSeparators(documents + QStringLiteral("/x.conf"));
  EXPECT_EQ(test::await(tab->_saveConfig()), inside);
  EXPECT_EQ(test::readFile(inside), QByteArray("[Interface]\nPrivateKey = abc\n"));
  // Hidden files are listed too, so a leftover temporary file in the folder would fail this.
  EXPECT_EQ(QDir(documents).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"x.conf"});

  // Another kind of file is not written at all, and the notice says why.
  notices.clearForTests();
  configFor("..\\Startup\\x.bat");
  open();
  // A refused name gives nullopt, the same result as a failed write; the reason is only in the
  // notice.
  EXPECT_EQ(test::await(tab->_saveConfig()), std::nullopt);
  ASSERT_EQ(notices.shown().size(), 1);
  EXPECT_TRUE(notices.shown()[0].text.endsWith(QStringLiteral("does not end in .conf")))
      << notices.shown()[0].text.toStdString();
  EXPECT_EQ(QDir(documents).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"x.conf"});

  // A device name writes nothing and says why, in red; the sheet stays open.
  notices.clearForTests();
  configFor("CON.conf");
  open();
  EXPECT_EQ(test::await(tab->_saveConfig()), std::nullopt);
  ASSERT_EQ(notices.shown().size(), 1);
  EXPECT_TRUE(notices.shown()[0].text.startsWith(QStringLiteral("Could not save ") +
                                                 QDir::toNativeSeparators(documents + QStringLiteral("/CON.conf: "))))
      << notices.shown()[0].text.toStdString();
  EXPECT_EQ(notices.shown()[0].color, ServersTab::kErrorColor);
  EXPECT_TRUE(tab->configOpen());

  // A failed write: a folder is in the way of the file.
  notices.clearForTests();
  configFor("busy.conf");
  open();
  // A folder of that name is not treated as a file to be replaced: no question is asked, and the
  // write fails with a notice.
  ASSERT_TRUE(QDir().mkpath(documents + QStringLiteral("/busy.conf")));
  EXPECT_EQ(test::await(tab->_saveConfig()), std::nullopt);
  const QString busy = QDir::toNativeSeparators(documents + QStringLiteral("/busy.conf"));
  ASSERT_EQ(notices.shown().size(), 1);
  EXPECT_TRUE(notices.shown()[0].text.startsWith(QStringLiteral("Could not save ") + busy + QStringLiteral(": ")));
  // Strictly longer than the fixed part, because the reason itself comes from the system and its
  // wording differs.
  EXPECT_GT(notices.shown()[0].text.size(), (QStringLiteral("Could not save ") + busy + QStringLiteral(": ")).size())
      << "the reason is given";
  EXPECT_EQ(notices.shown()[0].color, ServersTab::kErrorColor);
  EXPECT_TRUE(tab->configOpen());
  EXPECT_FALSE(noticeTexts().join(QString()).contains(QStringLiteral("Saved to")));
}

// A save that meets an existing file has two halves: it ends by opening the question, and
// answerReplace then either drops it or does the writing.
TEST_F(ServersTabTest, AnExistingFileIsReplacedOnlyAfterTheUserSaysSo) {
  auto tab = makeTab();
  tab->connectServer(rowOf(*tab, QStringLiteral("Frankfurt WireGuard")));
  ASSERT_TRUE(test::waitUntil([&] { return tab->configOpen() && !tab->busy(); }));
  const QString path = QDir::toNativeSeparators(documents + QStringLiteral("/VedovOZI_Frankfurt_WireGuard.conf"));
  ASSERT_TRUE(QDir().mkpath(documents));
  {
    // The block closes the file at its end, so the text is on disk before the tab looks at it.
    QFile mine(path);
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("my own tunnel\n");
  }
  QSignalSpy asked(tab.get(), &ServersTab::replaceChanged);

  // The first save only asks; "Cancel" (or Escape, or a click outside) keeps the user's file.
  EXPECT_EQ(test::await(tab->_saveConfig()), std::nullopt);
  // The save has already returned nullopt while the question is still open; it does not wait for
  // the answer.
  EXPECT_TRUE(tab->replaceDialogOpen());
  EXPECT_EQ(tab->replaceText(), path + QStringLiteral(" already exists. Replace it?"));
  EXPECT_EQ(asked.count(), 1);
  EXPECT_TRUE(noticeTexts().isEmpty());
  tab->answerReplace(false);
  EXPECT_FALSE(tab->replaceDialogOpen());
  // Time for a write started by mistake to reach the disk, so that the unchanged content below is
  // meaningful.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(test::readFile(path), QByteArray("my own tunnel\n"));
  EXPECT_TRUE(noticeTexts().isEmpty());

  // Asked again, a yes writes it.
  tab->saveConfig();
  ASSERT_TRUE(test::waitUntil([&] { return tab->replaceDialogOpen(); }));
  // The write runs on after this call returns, so the notice is awaited before the file is read.
  tab->answerReplace(true);
  ASSERT_TRUE(test::waitUntil([&] { return !noticeTexts().isEmpty(); }));
  EXPECT_EQ(noticeTexts(), QStringList{QStringLiteral("Saved to ") + path});
  EXPECT_EQ(QString::fromUtf8(test::readFile(path)), tab->configText());
  EXPECT_TRUE(tab->configOpen());

  // A question still open when the sheet closes is dropped with it.
  tab->saveConfig();
  ASSERT_TRUE(test::waitUntil([&] { return tab->replaceDialogOpen(); }));
  // Closing the sheet takes the question with it, so no answer can later write a configuration
  // that is no longer on screen.
  tab->closeConfig();
  EXPECT_FALSE(tab->replaceDialogOpen());
}

}  // namespace
}  // namespace vedovozi
