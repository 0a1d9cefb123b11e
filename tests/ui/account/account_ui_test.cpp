// The Account tab, the Devices tab, the plans screen and the plan detail page in the real shell
// window (offscreen platform unless a display is set), reached through "/home" and driven with the
// mouse and keyboard. The checkout links the client would open are recorded and paid in headless
// chromium on the reference backend's local payment page. Screenshots go to <build>/screenshots/.
#define VEDOVOZI_NO_QSTRING_PRINTTO 1
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/screens/home/dashboard_data.h"
#include "app/screens/home/dashboard_tab.h"
#include "app/screens/home/home_screen.h"
#include "app/services/api_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/url_launcher.h"
#include "app/services/vpn/vpn_service.h"
#include "app/shell/app_view.h"
#include "app/shell/shell.h"
#include "app/shell/vedovozi_app.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/client_look.h"
#include "tests/support/core_ports_lock.h"
#include "tests/support/sealed_client.h"
#include "tests/support/test_env.h"
#include "tests/support/web_driver.h"

#include <vedovozi_build_config.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kEmail = "window.buyer@example.com";
const char* kPassword = "window buyer 1";

// Without VEDOVOZI_BINARY_DIR the current folder takes the place of the build folder.
QString screenshotDir() {
  const QString dir =
      qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  return dir;
}

// Holds server_x25519.key, the private half of the key the client was built with. SetUp skips the
// test when it is absent.
QString devBackendDir() {
  return qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/dev-backend");
}

// The condition is never true, so the event loop runs for the whole time. A plain sleep would stop
// animations, timers and network replies as well.
void settle(int ms = 40) {
  test::waitUntil([] { return false; }, std::chrono::milliseconds(ms));
}

// The engine's backend calls made by the process-wide API service.
class ApiBackend : public VpnBackend {
 public:
  // Both calls go through the process-wide service, so the engine acts with the session that SetUp
  // logged in.
  QCoro::Task<void> registerDevice() override { co_await ApiService::instance().registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override {
    co_await ApiService::instance().reportUsage(up, down);
  }
};

class AccountUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useClientLook(); }

  // Points the process-wide services at a backend of this test's own and logs in. State left in
  // the singletons is reset first, and the server URL is set before the login that has to reach
  // it.
  void SetUp() override {
    // The shell's screens use the process-wide API service, which seals for the key the client was
    // built with: the reference backend runs with that key pair.
    if (*build::kServerPubKeyB64 == '\0' || !QFileInfo::exists(devBackendDir() + QStringLiteral("/server_x25519.key")))
      GTEST_SKIP() << "this build has no server key of its own (scripts/test.sh makes one)";
    backend = std::make_unique<test::BackendFixture>(
        test::BackendOptions{.seedDemo = true, .serverKeyDir = devBackendDir().toStdString()});
    backend->createUser(kEmail, kPassword, "Wendy Window");
    Shell::instance().resetForTests();
    DashboardTabData::reset();
    // Checkout links are collected in `opened` instead of starting a browser. The fixture keeps
    // its own reference to read them.
    launcher = std::make_shared<RecordingUrlLauncher>();
    UrlLauncher::setCurrent(launcher);
    ApiService& api = ApiService::instance();
    test::await(api.init());
    test::await(DeviceIdentity::load(Preferences::user(), ProcessRunner::system()));
    test::await(api.setServerUrl(QString::fromStdString(backend->baseUrl())));
    test::await(api.login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
  }

  // GoogleTest runs this after a skipped SetUp too, so the backend may be null. The window goes
  // first, while the services its screens use are still in place.
  void TearDown() override {
    AppView::instance().destroy();
    Shell::instance().resetForTests();
    UrlLauncher::setCurrent(nullptr);
    DashboardTabData::reset();
    // Clears the login while the backend still runs; the fixture's members are destroyed after
    // this function.
    if (backend) test::await(ApiService::instance().session().clear());
  }

  // The shell window with the home screen as first screen (a stored session).
  void openHome() {
    ASSERT_TRUE(AppView::instance().create(460, 820));
    AppView::instance().view()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(AppView::instance().view()));
    AppView::instance().setRoot(new VedovOziApp(true, std::nullopt, std::nullopt, &AppView::instance()));
    // The home screen appears some turns after the root is set, and its first load ends later
    // still. Tests may rely on loaded data once this returns.
    ASSERT_TRUE(test::waitUntil([&] { return home() && !home()->loading(); }, 15s));
  }

  QQuickView* view() const { return AppView::instance().view(); }
  // Looked up afresh on each call, since a stored pointer would dangle once the navigator replaces
  // the screen.
  HomeScreen* home() const {
    QQuickItem* root = view() ? view()->rootObject() : nullptr;
    return root ? root->findChild<HomeScreen*>() : nullptr;
  }
  // The visible item of that name (dialogs included: their items live in the window's overlay).
  QQuickItem* item(const QString& name) const {
    // Walks the visual tree depth first and returns the first match. Invisible items are passed
    // over, so a hidden screen with a control of the same name does not get in the way.
    std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* at) -> QQuickItem* {
      if (at->objectName() == name && at->isVisible()) return at;
      for (QQuickItem* child : at->childItems())
        if (QQuickItem* hit = find(child)) return hit;
      return nullptr;
    };
    return view() ? find(view()->contentItem()) : nullptr;
  }
  // Waits for an item to appear, while item() looks just once. To wait for one to vanish, tests
  // poll item() for null.
  bool shows(const QString& name, std::chrono::milliseconds timeout = 10s) {
    return test::waitUntil([&] { return item(name) != nullptr; }, timeout);
  }
  // The screen stack takes no input while it moves screens: a click then is lost.
  bool stackIdle() {
    // A window without a screen stack counts as idle.
    return test::waitUntil([&] {
      QObject* root = view() ? view()->rootObject() : nullptr;
      QQuickItem* stack = root ? root->findChild<QQuickItem*>(QStringLiteral("screenStack")) : nullptr;
      return !stack || !stack->property("busy").toBool();
    });
  }
  // Sends a real mouse click to the middle of the item, so whatever lies on top there receives it.
  // An item of 100 by 40 at (20, 300) in the scene is clicked at (70, 320).
  void click(const QString& name) {
    ASSERT_TRUE(stackIdle()) << "the screens kept moving";
    ASSERT_TRUE(shows(name)) << "no visible " << name.toStdString();
    // Fetched again after the waits, because the event loop has run and the item may have been
    // recreated.
    QQuickItem* target = item(name);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  // Gives an empty string for a missing item as well as for an empty text, so compare it with the
  // text expected.
  QString textOf(const QString& name) {
    QQuickItem* it = item(name);
    return it ? it->property("text").toString() : QString();
  }
  // The title of a card (the first label named cardTitle inside it).
  QString cardTitle(const QString& card) {
    QQuickItem* c = item(card);
    if (!c) return {};
    // The search starts at the card because several cards carry a label of this name.
    auto* title = c->findChild<QQuickItem*>(QStringLiteral("cardTitle"));
    return title ? title->property("text").toString() : QString();
  }
  // Presses Tab until the named control has the keyboard focus (reading order, bounded).
  bool tabTo(const QString& name, int presses = 25) {
    // Focus is checked before each press, so a control that already has it needs none. The check
    // after the loop covers the last press.
    for (int i = 0; i < presses; ++i) {
      QQuickItem* focus = view()->activeFocusItem();
      if (focus && focus->objectName() == name) return true;
      QTest::keyClick(view(), Qt::Key_Tab);
      settle(20);
    }
    QQuickItem* focus = view()->activeFocusItem();
    return focus && focus->objectName() == name;
  }
  // The index counts from 0. The tests use 0 for the dashboard, 2 for the devices and 3 for the
  // account.
  void showTab(int index) {
    click(QStringLiteral("navTab%1").arg(index));
    ASSERT_TRUE(test::waitUntil([&] { return home()->tab() == index; }));
  }
  void refreshHome() {
    // The window lives on the test's thread, so the refresh has been started when this call
    // returns and the wait below sees its loading state.
    QMetaObject::invokeMethod(home(), "refresh");
    ASSERT_TRUE(test::waitUntil([&] { return !home()->loading(); }, 15s));
    // Leaves the cards time to follow the new data before a test looks for them or for their
    // absence.
    settle(200);
  }
  void screenshot(const QString& name) {
    settle(300);  // animations (dialogs, ripples) come to rest
    QImage image;
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
      // The software renderer's window grab redraws only what changed last (popups come out
      // half drawn); a grab of the whole content, overlay included, draws everything.
      auto result = view()->contentItem()->grabToImage();
      ASSERT_TRUE(result);
      // The grab is filled in by a later frame, so the event loop has to run until the image
      // arrives.
      ASSERT_TRUE(test::waitUntil([&] { return !result->image().isNull(); }));
      image = result->image();
    } else {
      image = view()->grabWindow();
    }
    ASSERT_FALSE(image.isNull());
    const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    // The picture is saved for people to look at; the test checks just that it could be taken and
    // written.
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  }
  // Notices stay in this list after they were shown, so tests can wait for a count: the second
  // notice makes it 2.
  QStringList noticeTexts() const {
    QStringList out;
    for (const auto& n : Shell::instance().notices()->shown()) out << n.text;
    return out;
  }

  // Pays a checkout link on the local payment page in headless chromium, as the user would.
  void payInBrowser(const QUrl& url) {
    const auto browser = test::onPath("chromium");
    const auto driver = test::onPath("chromedriver");
    if (!browser || !driver) GTEST_SKIP() << "chromium and chromedriver are not on PATH (scripts/setup.sh)";
    // A new folder for each payment gives the browser an empty profile and the driver a log of its
    // own.
    const fs::path work = fs::path(test::freshDir(QStringLiteral("browser")).toStdString());
    test::WebDriver web(*driver, *browser, work);
    ASSERT_TRUE(web.started()) << web.error();
    web.open(url.toString().toStdString());
    // The page has to show its text before the button is pressed, and the payment has to be
    // confirmed before this function ends: leaving it destroys `web` and closes the browser.
    ASSERT_TRUE(web.waitForText("#status", "Complete your purchase", 20s));
    ASSERT_TRUE(web.click("#pay"));
    ASSERT_TRUE(web.waitForText("#status", "Payment received", 20s));
  }

  // Null when SetUp skipped the test.
  std::unique_ptr<test::BackendFixture> backend;
  std::shared_ptr<RecordingUrlLauncher> launcher;
};

TEST_F(AccountUiTest, AccountTabWithoutPendingAndActiveSubscriptions) {
  backend->setStripeEnabled(true);
  openHome();
  showTab(3);
  ASSERT_TRUE(shows(QStringLiteral("profileCard")));
  EXPECT_EQ(cardTitle(QStringLiteral("profileCard")), QStringLiteral("Wendy Window"));
  EXPECT_EQ(item(QStringLiteral("activeCard")), nullptr);
  EXPECT_EQ(item(QStringLiteral("pendingCard")), nullptr);
  EXPECT_TRUE(textOf(QStringLiteral("versionLabel")).startsWith(QStringLiteral("VedovOZI v")));
  screenshot(QStringLiteral("account-none"));

  backend->requestSubscription(kEmail, "standard", "halfyear");
  refreshHome();
  ASSERT_TRUE(shows(QStringLiteral("pendingCard")));
  EXPECT_EQ(cardTitle(QStringLiteral("pendingCard")), QStringLiteral("Standard — awaiting activation"));
  ASSERT_TRUE(shows(QStringLiteral("payButton")));
  screenshot(QStringLiteral("account-pending"));

  // "Pay": the link would open in the browser, and the payment dialog explains what comes next.
  click(QStringLiteral("payButton"));
  ASSERT_TRUE(shows(QStringLiteral("paymentRefreshButton")));
  ASSERT_EQ(launcher->opened.size(), 1);
  screenshot(QStringLiteral("account-payment-dialog"));
  // Escape closes it like "Close".
  QTest::keyClick(view(), Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return item(QStringLiteral("paymentRefreshButton")) == nullptr; }));

  backend->activateSubscription(kEmail, "premium", "yearly");
  refreshHome();
  ASSERT_TRUE(shows(QStringLiteral("activeCard")));
  EXPECT_EQ(cardTitle(QStringLiteral("activeCard")), QStringLiteral("Premium (Year)"));
  EXPECT_EQ(item(QStringLiteral("pendingCard")), nullptr);
  screenshot(QStringLiteral("account-active"));

  // Escape leaves the plans screen, though a click opened it and nothing in it has the focus.
  click(QStringLiteral("plansBanner"));
  ASSERT_TRUE(test::waitUntil([] { return Shell::instance().navigator()->current() == QLatin1String("/plans"); }));
  ASSERT_TRUE(stackIdle());
  QTest::keyClick(view(), Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([] { return Shell::instance().navigator()->current() == QLatin1String("/home"); }));
  ASSERT_TRUE(stackIdle());

  click(QStringLiteral("logoutButton"));
  ASSERT_TRUE(test::waitUntil([] { return Shell::instance().navigator()->stack() == QStringList{"/login"}; }));
  EXPECT_FALSE(ApiService::instance().session().hasToken());
}

// Presses "refresh" once before paying and once after, so the same button is seen to report both
// outcomes.
TEST_F(AccountUiTest, PayAPendingRequestInTheBrowserThenRefreshStatus) {
  backend->setStripeEnabled(true);
  backend->requestSubscription(kEmail, "standard", "monthly");
  openHome();
  showTab(3);
  click(QStringLiteral("payButton"));
  ASSERT_TRUE(shows(QStringLiteral("paymentRefreshButton")));
  // Not paid yet: the orange notice.
  click(QStringLiteral("paymentRefreshButton"));
  ASSERT_TRUE(test::waitUntil([&] { return !noticeTexts().isEmpty(); }));
  EXPECT_EQ(noticeTexts().last(), QStringLiteral("Not activated yet. Wait a few seconds and try again."));
  // The dialog must be gone before "Pay" is clicked again, or the click would land on the dialog's
  // layer.
  ASSERT_TRUE(test::waitUntil([&] { return item(QStringLiteral("paymentRefreshButton")) == nullptr; }));

  click(QStringLiteral("payButton"));
  // The second press adds a link of its own, and that latest one is paid below.
  ASSERT_TRUE(test::waitUntil([&] { return launcher->opened.size() == 2; }));
  ASSERT_TRUE(shows(QStringLiteral("paymentRefreshButton")));
  payInBrowser(launcher->opened.last());
  click(QStringLiteral("paymentRefreshButton"));
  // The orange notice is still in the list, so a test for "not empty" would pass too early; the
  // second entry is the one awaited.
  ASSERT_TRUE(test::waitUntil([&] { return noticeTexts().size() == 2; }));
  EXPECT_EQ(noticeTexts().last(), QStringLiteral("Subscription active: Standard — enjoy!"));
  EXPECT_EQ(Shell::instance().notices()->shown().last().color, QStringLiteral("#15803D"));
  ASSERT_TRUE(shows(QStringLiteral("activeCard")));
  EXPECT_EQ(cardTitle(QStringLiteral("activeCard")), QStringLiteral("Standard (Monthly)"));
  // Notices show one after another: the green one follows the orange one.
  ASSERT_TRUE(test::waitUntil(
      [&] { return textOf(QStringLiteral("noticeText")).startsWith(QStringLiteral("Subscription active")); }, 15s));
  screenshot(QStringLiteral("account-paid-green-notice"));
}

TEST_F(AccountUiTest, BuyAPlanEndToEndThenConnect) {
  backend->setStripeEnabled(true);
  openHome();
  showTab(3);
  click(QStringLiteral("plansBanner"));
  ASSERT_TRUE(test::waitUntil([] { return Shell::instance().navigator()->current() == QLatin1String("/plans"); }));
  ASSERT_TRUE(shows(QStringLiteral("planCard0")));
  screenshot(QStringLiteral("plans-monthly"));
  // The period switch from the keyboard: Tab to "Year", Space.
  ASSERT_TRUE(tabTo(QStringLiteral("segment_yearly")));
  QTest::keyClick(view(), Qt::Key_Space);
  ASSERT_TRUE(shows(QStringLiteral("discountBadge")));
  screenshot(QStringLiteral("plans-yearly"));

  click(QStringLiteral("planCard1"));  // Standard
  ASSERT_TRUE(shows(QStringLiteral("buyButton")));
  EXPECT_EQ(Shell::instance().navigator()->current(), QStringLiteral("PlanDetailScreen"));
  ASSERT_TRUE(shows(QStringLiteral("saveBadge")));
  EXPECT_EQ(textOf(QStringLiteral("boxPrice")), QStringLiteral("EUR 57.50"));
  EXPECT_EQ(textOf(QStringLiteral("boxRegularPrice")), QStringLiteral("EUR 71.88"));
  screenshot(QStringLiteral("plan-detail-discount"));

  // "Buy now" from the keyboard too.
  ASSERT_TRUE(tabTo(QStringLiteral("buyButton")));
  QTest::keyClick(view(), Qt::Key_Return);
  ASSERT_TRUE(shows(QStringLiteral("paymentPaidButton")));
  ASSERT_EQ(launcher->opened.size(), 1);
  screenshot(QStringLiteral("plan-detail-payment-dialog"));
  payInBrowser(launcher->opened.first());

  click(QStringLiteral("paymentPaidButton"));
  ASSERT_TRUE(test::waitUntil([] { return Shell::instance().navigator()->current() == QLatin1String("/plans"); }));
  ASSERT_TRUE(test::waitUntil([] { return DashboardTabData::sub.has_value(); }));
  ASSERT_TRUE(test::waitUntil([&] { return item(QStringLiteral("buyButton")) == nullptr; }));
  // The plans list now marks the plan bought, and its page says what buying it again does.
  ASSERT_TRUE(shows(QStringLiteral("currentPlanChip")));
  screenshot(QStringLiteral("plans-current-plan"));
  click(QStringLiteral("planCard1"));
  ASSERT_TRUE(shows(QStringLiteral("currentPlanNote")));
  EXPECT_TRUE(textOf(QStringLiteral("currentPlanNote")).startsWith(QStringLiteral("This is your current plan")));
  screenshot(QStringLiteral("plan-detail-current-plan"));
  click(QStringLiteral("backButton"));
  ASSERT_TRUE(test::waitUntil([] { return Shell::instance().navigator()->current() == QLatin1String("/plans"); }));
  ASSERT_TRUE(test::waitUntil([&] { return item(QStringLiteral("buyButton")) == nullptr; }));
  click(QStringLiteral("backButton"));
  ASSERT_TRUE(test::waitUntil([] { return Shell::instance().navigator()->current() == QLatin1String("/home"); }));
  ASSERT_TRUE(shows(QStringLiteral("activeCard")));
  EXPECT_EQ(cardTitle(QStringLiteral("activeCard")), QStringLiteral("Standard (Year)"));
  screenshot(QStringLiteral("account-after-purchase"));

  // The dashboard can connect now: its first connection is a node of the subscription's server.
  test::lockCorePorts();  // the core's fixed ports, for the rest of this process
  vpntest::Rig rig = vpntest::makeRig();
  rig.options.backend = std::make_shared<ApiBackend>();
  VpnService vpn(rig.options);
  showTab(0);
  DashboardTab* dashboard = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    dashboard = view()->rootObject()->findChild<DashboardTab*>();
    return dashboard && !dashboard->loading() && !dashboard->connections().isEmpty();
  }, 15s));
  // The shell's dashboard on this test's core rig.
  dashboard->setContext(new ScreenContext({.vpn = &vpn}, dashboard));
  click(QStringLiteral("connectButton"));
  ASSERT_TRUE(test::waitUntil([&] { return vpn.status().phase == VpnPhase::connected; }, 20s))
      << vpn.status().error.value_or(QString()).toStdString() << " " << noticeTexts().join(QLatin1Char('|')).toStdString();
  ASSERT_TRUE(test::waitUntil([&] { return noticeTexts().last().startsWith(QStringLiteral("Connected to ")); }));
  test::await(vpn.disconnect());
}

// Uses two devices on one account: this client, and a SealedClient that plays an office laptop
// with its own login and token.
TEST_F(AccountUiTest, DevicesTabRevokesADeviceWhoseTokenThenStopsWorking) {
  backend->activateSubscription(kEmail, "premium", "monthly");
  // Registers this client first, so that the list holds two devices with the laptop.
  test::await(ApiService::instance().registerDevice());
  test::SealedClient other(backend->baseUrl(), backend->serverPublicKeyB64());
  const test::SealedClient::Json device = {
      {"device_id", "office-laptop"}, {"device_name", "Office laptop"}, {"platform", "windows"}};
  test::SealedClient::Json form = device;
  form["email"] = kEmail;
  form["password"] = kPassword;
  // Kept for the end of the test, where this same token has to be refused.
  const std::string token = other.call("/auth/login", form).payload.value("token", "");
  ASSERT_FALSE(token.empty());
  // Shows that the token works before the revocation; without this, a refusal later would prove
  // little.
  ASSERT_TRUE(other.call("/devices/register", device, token).ok());

  openHome();
  showTab(2);
  // Cards count from 0, so card 1 means that both devices are listed.
  ASSERT_TRUE(shows(QStringLiteral("deviceCard1")));
  EXPECT_TRUE(textOf(QStringLiteral("devicesChip")).startsWith(QStringLiteral("2 / 5 used")));
  screenshot(QStringLiteral("devices"));

  // Find the office laptop's card and revoke it.
  int office = -1;
  // The order of the cards is not assumed: the laptop is found by its name, and its index then
  // selects the matching button.
  for (int i = 0; i < 2; ++i) {
    QQuickItem* card = item(QStringLiteral("deviceCard%1").arg(i));
    if (card && card->property("modelData").toMap().value(QStringLiteral("name")) == QStringLiteral("Office laptop"))
      office = i;
  }
  ASSERT_GE(office, 0);
  click(QStringLiteral("revokeButton%1").arg(office));
  ASSERT_TRUE(shows(QStringLiteral("revokeConfirmButton")));
  screenshot(QStringLiteral("devices-revoke-dialog"));
  click(QStringLiteral("revokeCancelButton"));
  // Gives a request sent by mistake time to reach the backend before the count is checked.
  settle(300);
  EXPECT_EQ(backend->requestCount("/devices/revoke"), 0);

  // The same button again, this time confirmed. click waits for the item by itself, so the dialog
  // needs no separate wait.
  click(QStringLiteral("revokeButton%1").arg(office));
  click(QStringLiteral("revokeConfirmButton"));
  // The count falls from 2 to 1 once the list has been loaded again after the revocation.
  ASSERT_TRUE(test::waitUntil([&] { return textOf(QStringLiteral("devicesChip")).startsWith(QStringLiteral("1 / 5")); }));
  EXPECT_EQ(item(QStringLiteral("revokeButton%1").arg(office)), nullptr) << "a revoked device has no delete button";
  screenshot(QStringLiteral("devices-after-revoke"));

  // The backend no longer accepts the revoked device's session.
  const auto refused = other.call("/me", test::SealedClient::Json::object(), token);
  EXPECT_EQ(refused.status, 401) << refused.payload.dump();
}

}  // namespace
}  // namespace vedovozi
