// The Settings screen in a real window (offscreen platform unless a display is set): every choice
// is clicked and found in the preference store and in effect at once (the autostart entry on disk,
// the palette, the host's title-bar callback); both palettes keep text at WCAG AA contrast.
// Screenshots go to <build>/screenshots/.
#include "app/platform/autostart.h"
#include "app/platform/preferences.h"
#include "app/screens/settings/settings_screen.h"
#include "app/services/api_service.h"
#include "app/services/app_settings.h"
#include "app/services/crypto_service.h"
#include "app/services/session.h"
#include "app/services/vpn/vpn_service.h"
#include "app/shell/appearance.h"
#include "app/shell/engine.h"
#include "app/shell/navigator.h"
#include "app/shell/qml_module.h"
#include "app/shell/shell.h"
#include "tests/support/client_look.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace vedovozi {
namespace {

// Drives the Settings screen with mouse clicks on items looked up by object name, then checks each
// click through the C++ side: AppSettings, Appearance, the engine and the user's preference store.
// The fixture owns the QML engine, the window and the screen; show() has to run before item(),
// shown() or click() can find anything, while themeColor() needs only the engine. AppSettings and
// Shell are process-wide, so SetUp and TearDown put them into a known state around each test. Two
// tests open no screen: one sends theme events to an Appearance of its own, the other computes
// contrast ratios from the Theme colours.
QString screenshotDir() {
  const QString dir =
      qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  return dir;
}

// Depth-first search through the visual tree, starting with the root itself; the first match wins,
// so a duplicate name hides later ones. It follows childItems() because delegates and reparented
// items need not be QObject children of the screen.
QQuickItem* findItem(QObject* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && qobject_cast<QQuickItem*>(root)) return static_cast<QQuickItem*>(root);
  if (auto* item = qobject_cast<QQuickItem*>(root))
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

// The condition never holds, so the wait lasts its full time limit; the result is ignored and
// running out of time is no failure.
void settle(int ms = 50) {
  test::waitUntil([] { return false; }, std::chrono::milliseconds(ms));
}

// WCAG 2 relative luminance and contrast ratio.
double luminance(const QColor& c) {
  // Undoes the sRGB encoding of a channel in 0..1: dark values are divided by 12.92, the rest
  // follow the power curve, so 1.0 gives (1.055 / 1.055)^2.4 = 1.
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  // The weights add up to 1, so white has luminance 1 and black 0. Alpha is not read: a
  // translucent colour counts as opaque.
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The lighter colour goes on top, so the argument order does not matter and the result lies
// between 1 and 21: white with black gives (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class SettingsUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useClientLook(); }

  void SetUp() override {
    Shell::instance().resetForTests();
    // A fixed starting palette: the first test counts one host call for light to dark, which would
    // not come if an earlier choice of dark were still set.
    AppSettings::instance().setTheme(ThemeChoice::light);
    registerQmlModule(&engine);
    window.resize(460, 820);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void TearDown() override {
    // setParentItem() gives the screen a visual parent but no owner, so it is deleted here, while
    // the window and the engine still exist. It is null in tests that never call show().
    delete screen;
    AppSettings::instance().setTheme(ThemeChoice::system);
  }

  // "/settings" as the shell builds it, with the given API client for the account.
  SettingsScreen* show(ApiService* api) {
    QQmlComponent component(&engine, Navigator::screenUrl(QStringLiteral("/settings")));
    QObject* object = component.beginCreate(engine.rootContext());
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    screen = qobject_cast<QQuickItem*>(object);
    auto* model = object->findChild<SettingsScreen*>();
    // Has to happen between beginCreate() and completeCreate(), so that the model has its account
    // before the screen's completion handlers run. With a null api the model keeps the context it
    // came with.
    if (model && api) model->setContext(new ScreenContext({.api = api}, model));
    screen->setParentItem(window.contentItem());
    screen->setSize(window.size());
    component.completeCreate();
    settle(100);
    return model;
  }
  // A missing item is recorded as a failure but null is still returned; use shown() where absence
  // is an acceptable answer.
  QQuickItem* item(const QString& name) {
    QQuickItem* found = findItem(screen, name);
    EXPECT_NE(found, nullptr) << "no item " << name.toStdString();
    return found;
  }
  // isVisible() also takes hidden ancestors into account; the height test rules out an item that
  // is visible but collapsed to nothing.
  bool shown(const QString& name) {
    QQuickItem* found = findItem(screen, name);
    return found && found->isVisible() && found->height() > 0;
  }
  // A failed ASSERT here leaves only this helper, and the calling test goes on.
  void click(const QString& name) {
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << name.toStdString();
    // An item of 200 by 40 at scene position (30, 100) is clicked at (130, 120). Nothing scrolls,
    // so the centre has to lie inside the window.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  void screenshot(const QString& name) {
    settle(200);
    const QImage image = window.grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
  }
  // The Theme singleton as the views see it.
  QColor themeColor(const QString& name) {
    // The singleton is reached through a small QML object made on the first call and kept for the
    // rest of the test.
    if (!_theme) {
      QQmlComponent c(&engine);
      c.setData("import QtQml\nimport VedovOZI\nQtObject { property QtObject theme: Theme }", QUrl());
      _holder.reset(c.create());
      EXPECT_NE(_holder, nullptr) << c.errorString().toStdString();
      if (_holder) _theme = _holder->property("theme").value<QObject*>();
    }
    // Read afresh on each call, so the colour belongs to the palette in effect now.
    const QVariant v = _theme ? _theme->property(name.toUtf8().constData()) : QVariant();
    EXPECT_TRUE(v.isValid()) << "no colour Theme." << name.toStdString();
    return v.value<QColor>();
  }
  // Keeps the helper object alive; _theme below is a plain pointer that owns nothing.
  std::unique_ptr<QObject> _holder;
  QObject* _theme = nullptr;

  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* screen = nullptr;
};

// The steps build on each other: blocking can be clicked only once reconnection is on, and the
// read-back near the end expects the choices left by the clicks before it.
TEST_F(SettingsUiTest, EveryChoiceIsClickedKeptAndInEffect) {
  // A signed-in account (the session alone; nothing here talks to a backend).
  const QString dir = test::freshDir(QStringLiteral("account"));
  auto prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
  auto session =
      std::make_shared<SessionStore>(prefs, test::isolatedDataProtection(dir + QStringLiteral("/k.key")));
  ApiService api(
      std::make_shared<DedavCrypto>(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")), session);
  test::await(session->save(QStringLiteral("token"), QStringLiteral("ada@example.com"), std::nullopt));
  const QString account = VpnBackend::accountOf(api);
  ASSERT_FALSE(account.isEmpty());

  AppSettings& settings = AppSettings::instance();
  SettingsScreen* model = show(&api);
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(shown(QStringLiteral("blockWhileReconnecting"))) << "shown only with reconnection on";
  EXPECT_FALSE(shown(QStringLiteral("blockNote")));
  screenshot(QStringLiteral("settings-light"));

  // Start with the system: the entry appears where the desktop looks, naming this program.
  const QString entry =
      qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/vedovozi.desktop");
  click(QStringLiteral("startWithSystem"));
  // The file is examined only after the setting reads true, since the change may take a moment to
  // arrive.
  ASSERT_TRUE(test::waitUntil([&] { return settings.startWithSystem(); }));
  ASSERT_TRUE(QFileInfo::exists(entry));
  // The newlines at both ends make this match the whole Exec line, with the program path in quotes
  // and nothing after --autostart.
  EXPECT_TRUE(test::readFile(entry).contains(
      (QStringLiteral("\nExec=\"") + QCoreApplication::applicationFilePath() + QStringLiteral("\" --autostart\n"))
          .toUtf8()));

  click(QStringLiteral("connectAtStart"));
  EXPECT_TRUE(settings.connectAtStart(account));
  // The choice is kept per account: the same e-mail under another server must still read false.
  EXPECT_FALSE(settings.connectAtStart(QStringLiteral("http://other.example ada@example.com")));

  click(QStringLiteral("autoReconnect"));
  EXPECT_TRUE(settings.autoReconnect());
  ASSERT_TRUE(test::waitUntil([&] { return shown(QStringLiteral("blockWhileReconnecting")); }));
  EXPECT_TRUE(
      item(QStringLiteral("blockNote"))
          ->property("text")
          .toString()
          .startsWith(QStringLiteral("It does not protect applications that ignore the system proxy")));
  click(QStringLiteral("blockWhileReconnecting"));
  EXPECT_TRUE(settings.blockWhileReconnecting());
  // What the engine reads at a loss: the same store.
  EXPECT_EQ(Preferences::user()->getBool(AppSettings::kBlockWhileReconnecting), true);

  // The theme: the palette changes at once, and the host hears of it once per change.
  static int hostCalls = 0;
  // The counter is static so that the captureless callback can reach it, and is set to zero
  // because it would outlive a repeated run of the test.
  hostCalls = 0;
  engine::onThemeChanged([](void*) { ++hostCalls; }, nullptr);
  EXPECT_EQ(engine::darkTheme(), false);
  click(QStringLiteral("theme_dark"));
  EXPECT_EQ(settings.theme(), ThemeChoice::dark);
  EXPECT_TRUE(Appearance::instance().dark());
  EXPECT_EQ(themeColor(QStringLiteral("background")), QColor(QStringLiteral("#121117")));
  EXPECT_TRUE(engine::darkTheme());
  EXPECT_EQ(hostCalls, 1);
  click(QStringLiteral("theme_dark"));
  EXPECT_EQ(hostCalls, 1) << "no change, no call";
  screenshot(QStringLiteral("settings-dark"));

  click(QStringLiteral("theme_light"));
  EXPECT_FALSE(Appearance::instance().dark());
  EXPECT_EQ(hostCalls, 2);
  engine::stop();  // the host's listeners go with the engine
  // A real change from light to dark, so an unchanged count shows that the listener is gone. It
  // also leaves dark as the stored choice expected below.
  click(QStringLiteral("theme_dark"));
  EXPECT_EQ(hostCalls, 2);

  // Everything read back from the store by the next start.
  AppSettings later(Preferences::user(), std::make_shared<XdgAutostart>());
  EXPECT_TRUE(later.startWithSystem());
  EXPECT_TRUE(later.connectAtStart(account));
  EXPECT_TRUE(later.autoReconnect());
  EXPECT_TRUE(later.blockWhileReconnecting());
  EXPECT_EQ(later.theme(), ThemeChoice::dark);

  // Off again: the entry goes; blocking goes out of sight (and out of effect) with reconnection.
  click(QStringLiteral("startWithSystem"));
  ASSERT_TRUE(test::waitUntil([&] { return !settings.startWithSystem(); }));
  EXPECT_FALSE(QFileInfo::exists(entry));
  click(QStringLiteral("autoReconnect"));
  // Nobody clicked blocking off: with reconnection off it reads false by itself.
  EXPECT_FALSE(settings.blockWhileReconnecting());
  EXPECT_FALSE(shown(QStringLiteral("blockWhileReconnecting")));
}

TEST_F(SettingsUiTest, SignedOutConnectingAtStartIsNotOffered) {
  SettingsScreen* model = show(nullptr);
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(model->connectAtStartAvailable());
  // The box stays on the screen, disabled rather than removed.
  EXPECT_FALSE(item(QStringLiteral("connectAtStart"))->isEnabled());
}

TEST_F(SettingsUiTest, FollowingTheSystemTakesItsChoiceAndItsChanges) {
  AppSettings settings(
      Preferences::openFile(test::freshDir(QStringLiteral("follow")) + QStringLiteral("/p.ini")),
      std::make_shared<XdgAutostart>());
  bool systemDark = true;
  // The system's answer comes from this callback; the event sent below carries no value and only
  // prompts a new look.
  Appearance appearance(settings, [&] { return systemDark; });
  EXPECT_TRUE(appearance.dark()) << "system is the default choice";
  systemDark = false;
  QEvent change(QEvent::ThemeChange);
  // sendEvent() delivers before it returns, so the result can be checked without waiting.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  EXPECT_FALSE(appearance.dark()) << "the system's change is followed at once";
  settings.setTheme(ThemeChoice::dark);
  EXPECT_TRUE(appearance.dark());
  // The system now says dark while the user picks light, so following the system by mistake would
  // show.
  systemDark = true;
  settings.setTheme(ThemeChoice::light);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  EXPECT_FALSE(appearance.dark()) << "a choice of its own is not overridden by the system";
}

// Text colours on the surfaces they are drawn on, in both palettes: at least 4.5:1 (WCAG AA).
TEST_F(SettingsUiTest, BothPalettesKeepTextAtAaContrast) {
  const QStringList texts = {QStringLiteral("textStrong"), QStringLiteral("textMedium"),
                             QStringLiteral("muted"),      QStringLiteral("primary"),
                             QStringLiteral("error"),      QStringLiteral("success"),
                             QStringLiteral("warning"),    QStringLiteral("info")};
  const QStringList surfaces = {QStringLiteral("background"), QStringLiteral("surface"),
                                QStringLiteral("surfaceVariant")};
  // Text first, its background second. With the 8 by 3 grid above, these 13 pairs make 37 checks
  // per palette; a new colour is checked only once it is listed.
  const QList<QPair<QString, QString>> pairs = {
      {QStringLiteral("textOnPrimary"), QStringLiteral("primary")},
      {QStringLiteral("textOnPrimaryContainer"), QStringLiteral("primaryContainer")},
      {QStringLiteral("primary"), QStringLiteral("primaryContainer")},
      {QStringLiteral("textOnError"), QStringLiteral("error")},
      {QStringLiteral("error"), QStringLiteral("errorContainer")},
      {QStringLiteral("success"), QStringLiteral("successContainer")},
      {QStringLiteral("warning"), QStringLiteral("warningContainer")},
      {QStringLiteral("info"), QStringLiteral("infoContainer")},
      {QStringLiteral("textStrong"), QStringLiteral("warningContainer")},
      {QStringLiteral("textStrong"), QStringLiteral("errorContainer")},
      {QStringLiteral("textStrong"), QStringLiteral("successContainer")},
      {QStringLiteral("textOnBadge"), QStringLiteral("badge")},
      {QStringLiteral("textOnNotice"), QStringLiteral("notice")},
  };
  for (const ThemeChoice choice : {ThemeChoice::light, ThemeChoice::dark}) {
    // The colours are read straight after this call, so the palette has to switch without a turn
    // of the event loop.
    AppSettings::instance().setTheme(choice);
    SCOPED_TRACE(themeChoiceName(choice).toStdString());
    for (const QString& t : texts)
      for (const QString& s : surfaces) {
        const double ratio = contrast(themeColor(t), themeColor(s));
        // EXPECT rather than ASSERT, so one run reports every pair that falls short; the trace
        // above adds which palette it was.
        EXPECT_GE(ratio, 4.5) << t.toStdString() << " on " << s.toStdString() << ": " << ratio;
      }
    for (const auto& [t, s] : pairs) {
      const double ratio = contrast(themeColor(t), themeColor(s));
      EXPECT_GE(ratio, 4.5) << t.toStdString() << " on " << s.toStdString() << ": " << ratio;
    }
  }
}

}  // namespace
}  // namespace vedovozi
