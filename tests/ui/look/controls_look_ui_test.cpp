// Every screen's buttons as Qt Quick's software renderer draws them (the scene graph the product
// takes on a machine without a GPU device): the real shell window against the reference backend,
// at 900x600 and 1600x1000. A button is blank when hiding it leaves every pixel of its area as it
// was (it drew nothing over the card behind it); a filled or outlined button has lost its panel when
// its edge next to the label shows the card unchanged. Screenshots: <build>/screenshots/look-*.png.
#define VEDOVOZI_NO_QSTRING_PRINTTO 1
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/screens/home/dashboard_data.h"
#include "app/screens/home/dashboard_tab.h"
#include "app/screens/home/home_screen.h"
#include "app/services/api_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/update_service.h"
#include "app/services/url_launcher.h"
#include "app/services/vpn/vpn_service.h"
#include "app/shell/app_view.h"
#include "app/shell/shell.h"
#include "app/shell/vedovozi_app.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/client_look.h"
#include "tests/support/core_ports_lock.h"
#include "tests/support/test_env.h"

#include <vedovozi_build_config.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTest>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;

const char* kEmail = "look@example.com";
const char* kPassword = "look at it 1";

const QList<QSize> kSizes = {QSize(900, 600), QSize(1600, 1000)};

QString binaryDir() {
  return qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath());
}

void settle(int ms = 40) {
  test::waitUntil([] { return false; }, std::chrono::milliseconds(ms));
}

class ApiBackend : public VpnBackend {
 public:
  QCoro::Task<void> registerDevice() override { co_await ApiService::instance().registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override {
    co_await ApiService::instance().reportUsage(up, down);
  }
};

// What a button's pixels say.
struct ButtonLook {
  QString name;
  bool blank = false;      // hiding it changes nothing
  bool panelLost = false;  // filled or outlined, yet its edge is the card's
};

class ControlsLookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The product's own choice: the software renderer here (offscreen, or no GPU device). Only on
    // a machine whose choice is the hardware API is software asked for, since that is the renderer
    // this test is about: the one every user without a GPU gets.
    if (test::useClientLook() != QLatin1String("software"))
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }

  void SetUp() override {
    if (*build::kServerPubKeyB64 == '\0' ||
        !QFileInfo::exists(binaryDir() + QStringLiteral("/dev-backend/server_x25519.key")))
      GTEST_SKIP() << "this build has no server key of its own (scripts/test.sh makes one)";
    backend = std::make_unique<test::BackendFixture>(
        test::BackendOptions{.stripeEnabled = true,
                             .seedDemo = true,
                             .serverKeyDir = (binaryDir() + QStringLiteral("/dev-backend")).toStdString()});
    backend->createUser(kEmail, kPassword, "Lena Look");
    Shell::instance().resetForTests();
    DashboardTabData::reset();
    launcher = std::make_shared<RecordingUrlLauncher>();
    UrlLauncher::setCurrent(launcher);
    test::await(ApiService::instance().init());
    test::await(DeviceIdentity::load(Preferences::user(), ProcessRunner::system()));
    test::await(ApiService::instance().setServerUrl(QString::fromStdString(backend->baseUrl())));
    QDir().mkpath(binaryDir() + QStringLiteral("/screenshots"));
  }

  void TearDown() override {
    AppView::instance().destroy();
    Shell::instance().resetForTests();
    UrlLauncher::setCurrent(nullptr);
    DashboardTabData::reset();
    if (backend) test::await(ApiService::instance().session().clear());
  }

  void openShell(bool signedIn, std::optional<UpdateInfo> offer = std::nullopt) {
    if (signedIn)
      test::await(ApiService::instance().login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    ASSERT_TRUE(AppView::instance().create(kSizes[0].width(), kSizes[0].height()));
    view()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view()));
    ASSERT_EQ(view()->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    AppView::instance().setRoot(new VedovOziApp(signedIn, std::nullopt, offer, &AppView::instance()));
    ASSERT_TRUE(stackIdle());
  }

  QQuickView* view() const { return AppView::instance().view(); }
  HomeScreen* home() const {
    QQuickItem* root = view() ? view()->rootObject() : nullptr;
    return root ? root->findChild<HomeScreen*>() : nullptr;
  }
  QQuickItem* item(const QString& name) const {
    std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* at) -> QQuickItem* {
      if (at->objectName() == name && at->isVisible()) return at;
      for (QQuickItem* child : at->childItems())
        if (QQuickItem* hit = find(child)) return hit;
      return nullptr;
    };
    return view() ? find(view()->contentItem()) : nullptr;
  }
  bool shows(const QString& name, std::chrono::milliseconds timeout = 15s) {
    return test::waitUntil([&] { return item(name) != nullptr; }, timeout);
  }
  bool stackIdle() {
    return test::waitUntil([&] {
      QObject* root = view() ? view()->rootObject() : nullptr;
      QQuickItem* stack = root ? root->findChild<QQuickItem*>(QStringLiteral("screenStack")) : nullptr;
      return stack && !stack->property("busy").toBool();
    });
  }
  void click(const QString& name) {
    ASSERT_TRUE(stackIdle());
    ASSERT_TRUE(shows(name)) << "no visible " << name.toStdString();
    QQuickItem* target = item(name);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }

  // The whole content, overlay included, drawn afresh (a window grab of the software renderer
  // repaints only what changed last).
  QImage grab() {
    auto result = view()->contentItem()->grabToImage();
    if (!result) return {};
    test::waitUntil([&] { return !result->image().isNull(); });
    return result->image().convertToFormat(QImage::Format_RGB32);
  }

  static bool same(const QImage& a, const QImage& b, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (a.pixel(x, y) != b.pixel(x, y)) return false;
    return true;
  }

  // The part of an item the window shows: inside the window and every clipping ancestor, and not
  // under the screens' own fully transparent parents.
  QRect shownRect(QQuickItem* it) const {
    QRectF r = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
    r &= QRectF(QPointF(0, 0), view()->size());
    for (QQuickItem* p = it->parentItem(); p; p = p->parentItem()) {
      if (p->opacity() <= 0.0) return {};
      if (p->clip()) r &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
    }
    return r.toAlignedRect().intersected(QRect(QPoint(0, 0), view()->size()));
  }

  static QString describe(QQuickItem* b) {
    QString name = b->objectName();
    const QString text = b->property("text").toString();
    if (name.isEmpty()) name = QString::fromLatin1(b->metaObject()->className());
    return text.isEmpty() ? name : name + QStringLiteral(" \"") + text + QLatin1Char('"');
  }

  // Every visible button of the window, judged by its pixels.
  QList<ButtonLook> looks() {
    QList<QQuickItem*> buttons;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
      if (!at->isVisible() || at->opacity() <= 0.0) return;
      if (at->inherits("QQuickAbstractButton")) buttons << at;
      for (QQuickItem* child : at->childItems()) walk(child);
    };
    // With a sheet or dialog open, only its own buttons are in view; the rest lie under it or its scrim.
    QQuickItem* overlay = nullptr;
    for (QQuickItem* child : view()->contentItem()->childItems())
      if (child->inherits("QQuickOverlay")) overlay = child;
    QList<QQuickItem*> popups;
    if (overlay)
      for (QQuickItem* child : overlay->childItems())
        if (child->isVisible() && child->inherits("QQuickPopupItem")) popups << child;
    if (popups.isEmpty()) {
      walk(view()->contentItem());
    } else {
      for (QQuickItem* popup : popups) walk(popup);
    }
    QList<ButtonLook> out;
    const QImage shown = grab();
    if (shown.isNull()) return out;
    for (QQuickItem* b : buttons) {
      const QRect area = shownRect(b);
      // Mostly scrolled away or covered by the window's edge: judged where it is shown whole.
      if (area.width() < b->width() - 1 || area.height() < b->height() - 1 || area.isEmpty()) continue;
      const qreal opacity = b->opacity();
      b->setOpacity(0.0);
      const QImage hidden = grab();
      b->setOpacity(opacity);
      ButtonLook look;
      look.name = describe(b);
      look.blank = same(shown, hidden, area);
      // A filled or outlined button: the strip between its left edge and its label is panel.
      const bool panelled =
          b->inherits("QQuickButton") && !b->inherits("QQuickToolButton") && !b->property("flat").toBool();
      if (panelled && !look.blank) {
        const int pad = std::max(2, static_cast<int>(b->property("leftPadding").toReal() / 2));
        const QRect strip(area.left(), area.top() + area.height() / 3, pad, std::max(1, area.height() / 3));
        look.panelLost = same(shown, hidden, strip);
      }
      out << look;
    }
    return out;
  }

  // Judges the screen at both sizes and keeps a screenshot of each; returns the buttons judged.
  QStringList checkScreen(const QString& screen) {
    QStringList judged;
    for (const QSize& size : kSizes) {
      view()->resize(size);
      settle(350);  // layouts, transitions and sheets come to rest
      EXPECT_TRUE(stackIdle());
      const QString tag = screen + QStringLiteral(" at %1x%2").arg(size.width()).arg(size.height());
      for (const ButtonLook& look : looks()) {
        EXPECT_FALSE(look.blank) << tag.toStdString() << ": " << look.name.toStdString() << " draws nothing";
        EXPECT_FALSE(look.panelLost) << tag.toStdString() << ": " << look.name.toStdString()
                                     << " shows its label but not its panel";
        judged << look.name;
      }
      const QString file =
          binaryDir() +
          QStringLiteral("/screenshots/look-%1-%2x%3.png").arg(screen).arg(size.width()).arg(size.height());
      EXPECT_TRUE(grab().save(file)) << file.toStdString();
    }
    view()->resize(kSizes[0]);
    settle(100);
    return judged;
  }

  void showTab(int index) {
    click(QStringLiteral("navTab%1").arg(index));
    ASSERT_TRUE(test::waitUntil([&] { return home() && home()->tab() == index; }));
    settle(200);
  }

  static QStringList noticeTexts() {
    QStringList out;
    for (const auto& n : Shell::instance().notices()->shown()) out << n.text;
    return out;
  }

  std::unique_ptr<test::BackendFixture> backend;
  std::shared_ptr<RecordingUrlLauncher> launcher;
};

TEST_F(ControlsLookTest, SignInScreens) {
  openShell(false);
  ASSERT_TRUE(shows(QStringLiteral("loginButton")));
  EXPECT_TRUE(
      checkScreen(QStringLiteral("login")).join(QLatin1Char('|')).contains(QStringLiteral("loginButton")));

  // Registration, step by step: e-mail, the code from the outbox, the details.
  Shell::instance().navigator()->push(QStringLiteral("/register"));
  ASSERT_TRUE(shows(QStringLiteral("sendCodeButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("register"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("sendCodeButton")));
  for (char c : QByteArrayLiteral("new.look@example.com")) QTest::keyClick(view(), c);
  QTest::keyClick(view(), Qt::Key_Return);
  ASSERT_TRUE(shows(QStringLiteral("resendButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("register-code"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("resendButton")));
  const std::optional<std::string> code = backend->latestCode("new.look@example.com");
  ASSERT_TRUE(code.has_value());
  click(QStringLiteral("codeBox0"));
  for (char c : *code) QTest::keyClick(view(), c);
  ASSERT_TRUE(shows(QStringLiteral("createAccountButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("register-details"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("createAccountButton")));
  Shell::instance().navigator()->pop();

  Shell::instance().navigator()->push(QStringLiteral("/forgot"));
  ASSERT_TRUE(shows(QStringLiteral("sendLinkButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("forgot"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("sendLinkButton")));
  Shell::instance().navigator()->pop();

  Shell::instance().navigator()->push(QStringLiteral("/server-selection"));
  ASSERT_TRUE(stackIdle());
  checkScreen(QStringLiteral("server-selection"));
}

TEST_F(ControlsLookTest, HomeTabsPlansAndDialogs) {
  backend->activateSubscription(kEmail, "standard", "monthly");
  openShell(true);
  ASSERT_TRUE(test::waitUntil([&] { return home() && !home()->loading(); }, 15s));
  ASSERT_TRUE(shows(QStringLiteral("connectButton")));
  const QStringList dashboard = checkScreen(QStringLiteral("home-dashboard"));
  EXPECT_TRUE(dashboard.join(QLatin1Char('|')).contains(QStringLiteral("connectButton")));
  EXPECT_TRUE(dashboard.join(QLatin1Char('|')).contains(QStringLiteral("changeButton")));

  // The connection picker over the dashboard.
  click(QStringLiteral("changeButton"));
  settle(500);
  checkScreen(QStringLiteral("home-picker"));
  QTest::keyClick(view(), Qt::Key_Escape);
  settle(500);

  showTab(1);
  checkScreen(QStringLiteral("home-servers"));
  // The node picker of the subscription server (the first row), then the WireGuard sheet.
  ASSERT_TRUE(shows(QStringLiteral("serverButton1")));
  click(QStringLiteral("serverButton0"));
  ASSERT_TRUE(shows(QStringLiteral("nodeFilter")));
  checkScreen(QStringLiteral("home-servers-node-picker"));
  QTest::keyClick(view(), Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return item(QStringLiteral("nodeFilter")) == nullptr; }));
  settle(400);
  click(QStringLiteral("serverButton1"));
  ASSERT_TRUE(shows(QStringLiteral("saveConfigButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("home-servers-wireguard"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("saveConfigButton")));
  QTest::keyClick(view(), Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return item(QStringLiteral("saveConfigButton")) == nullptr; }));
  settle(400);
  showTab(2);
  checkScreen(QStringLiteral("home-devices"));
  showTab(3);
  checkScreen(QStringLiteral("home-account"));

  Shell::instance().navigator()->push(QStringLiteral("/plans"));
  ASSERT_TRUE(shows(QStringLiteral("planCard0")));
  checkScreen(QStringLiteral("plans"));
  click(QStringLiteral("planCard0"));
  ASSERT_TRUE(shows(QStringLiteral("buyButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("plan-detail"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("buyButton")));
  click(QStringLiteral("buyButton"));
  ASSERT_TRUE(shows(QStringLiteral("paymentPaidButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("plan-detail-payment"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("paymentPaidButton")));
  click(QStringLiteral("paymentCloseButton"));

  Shell::instance().openUpdateScreen(
      QVariantMap{{QStringLiteral("updateAvailable"), true},
                  {QStringLiteral("mandatory"), false},
                  {QStringLiteral("version"), QStringLiteral("9.9.9")},
                  {QStringLiteral("notes"), QStringLiteral("Faster connects.")},
                  {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/u.zip")}});
  ASSERT_TRUE(stackIdle());
  settle(200);
  checkScreen(QStringLiteral("update"));
}

TEST_F(ControlsLookTest, OptionalUpdateOffer) {
  openShell(true, UpdateInfo{true, false, QStringLiteral("9.9.9"), QStringLiteral("Faster connects."),
                             QStringLiteral("http://127.0.0.1:9/u.zip")});
  ASSERT_TRUE(shows(QStringLiteral("updateButton")));
  EXPECT_TRUE(checkScreen(QStringLiteral("home-update-offer"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("updateButton")));
}

TEST_F(ControlsLookTest, DashboardWhileConnected) {
  backend->activateSubscription(kEmail, "standard", "monthly");
  test::lockCorePorts();
  vpntest::Rig rig = vpntest::makeRig();
  rig.options.backend = std::make_shared<ApiBackend>();
  VpnService vpn(rig.options);
  openShell(true);
  DashboardTab* dashboard = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        dashboard = view()->rootObject()->findChild<DashboardTab*>();
        return dashboard && !dashboard->loading() && !dashboard->connections().isEmpty();
      },
      15s));
  // The shell's dashboard on this test's core rig.
  dashboard->setContext(new ScreenContext({.vpn = &vpn}, dashboard));
  click(QStringLiteral("connectButton"));
  ASSERT_TRUE(test::waitUntil([&] { return vpn.status().phase == VpnPhase::connected; }, 20s))
      << vpn.status().error.value_or(QString()).toStdString() << " | "
      << noticeTexts().join(QLatin1Char('|')).toStdString();
  ASSERT_TRUE(shows(QStringLiteral("disconnectButton")));
  // The outcome is seen on the dashboard, above the bottom navigation.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        QQuickItem* text = item(QStringLiteral("noticeText"));
        return text && text->property("text").toString().startsWith(QStringLiteral("Connected to "));
      },
      5s))
      << noticeTexts().join(QLatin1Char('|')).toStdString();
  QQuickItem* bubble = item(QStringLiteral("noticeBubble"));
  QQuickItem* nav = item(QStringLiteral("bottomNavigation"));
  ASSERT_TRUE(bubble && nav);
  EXPECT_FALSE(bubble->mapRectToScene(QRectF(0, 0, bubble->width(), bubble->height()))
                   .intersects(nav->mapRectToScene(QRectF(0, 0, nav->width(), nav->height()))))
      << "the notice covers the bottom navigation";
  EXPECT_TRUE(checkScreen(QStringLiteral("home-connected"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("disconnectButton")));
  // This device is registered now: the Devices tab lists it with its button.
  showTab(2);
  ASSERT_TRUE(shows(QStringLiteral("revokeButton0")));
  EXPECT_TRUE(checkScreen(QStringLiteral("home-devices-listed"))
                  .join(QLatin1Char('|'))
                  .contains(QStringLiteral("revokeButton0")));
  showTab(0);
  test::await(vpn.disconnect());
}

}  // namespace
}  // namespace vedovozi
