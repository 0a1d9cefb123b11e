// The root view: routes, the first screen, navigation in the screen stack, notices, and the
// toolkit's errors reaching the log.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/screens/home/home_screen.h"
#include "app/services/vpn_log.h"
#include "app/shell/app_view.h"
#include "app/shell/guarded.h"
#include "app/shell/shell.h"
#include "tests/support/test_env.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

namespace vedovozi {
namespace {

TEST(Routes, NamesAndFiles) {
  EXPECT_EQ(Navigator::routes(),
            (QStringList{"/home", "/login", "/register", "/forgot", "/server-selection", "/plans", "/settings"}));
  EXPECT_EQ(Navigator::componentName(QStringLiteral("/login")), QStringLiteral("LoginScreen"));
  EXPECT_EQ(Navigator::componentName(QStringLiteral("/server-selection")),
            QStringLiteral("ServerSelectionScreen"));
  EXPECT_EQ(Navigator::componentName(QStringLiteral("/update")), QStringLiteral("UpdateScreen"));
  EXPECT_EQ(Navigator::screenUrl(QStringLiteral("/settings")), QUrl(QStringLiteral("qrc:/VedovOZI/SettingsScreen.qml")));
  // A screen not built yet falls back to the placeholder.
  EXPECT_EQ(Navigator::screenUrl(QStringLiteral("/no-such-thing")),
            QUrl(QStringLiteral("qrc:/VedovOZI/RoutePlaceholder.qml")));
}

TEST(Routes, NavigatorRefusesUnknownRoutes) {
  Navigator nav;
  QStringList navigations;
  QObject::connect(&nav, &Navigator::navigated, [&](const QString& route, bool replace) {
    navigations << route + (replace ? QStringLiteral(" replace") : QString());
  });
  EXPECT_FALSE(nav.push(QStringLiteral("/update")));
  EXPECT_FALSE(nav.push(QStringLiteral("login")));
  EXPECT_TRUE(nav.push(QStringLiteral("/login")));
  EXPECT_TRUE(nav.push(QStringLiteral("/register")));
  EXPECT_TRUE(nav.push(QStringLiteral("/register")));  // a fresh screen each time
  EXPECT_EQ(nav.stack(), (QStringList{"/login", "/register", "/register"}));
  EXPECT_TRUE(nav.pop());
  EXPECT_TRUE(nav.replaceAll(QStringLiteral("/home")));
  EXPECT_EQ(nav.stack(), QStringList{"/home"});
  EXPECT_FALSE(nav.pop()) << "the last screen stays";
  EXPECT_EQ(navigations, (QStringList{"/login", "/register", "/register", "/home replace"}));
}

TEST(Routes, PagesAndWaitingForAScreenToClose) {
  Navigator nav;
  nav.replaceAll(QStringLiteral("/home"));
  EXPECT_FALSE(nav.pushPage(QStringLiteral("/plans"), {})) << "a route is not a page";
  EXPECT_FALSE(nav.pushPage(QStringLiteral("NoSuchScreen"), {}));
  EXPECT_EQ(Navigator::screenUrl(QStringLiteral("PlanDetailScreen")),
            QUrl(QStringLiteral("qrc:/VedovOZI/PlanDetailScreen.qml")));

  QList<QVariant> results;
  auto record = [&](const QVariant& r) { results << r; };
  // Closed by pop(result); a screen pushed and popped above it does not count.
  nav.push(QStringLiteral("/plans"));
  ASSERT_TRUE(nav.pushPage(QStringLiteral("PlanDetailScreen"), {{QStringLiteral("period"), QStringLiteral("yearly")}}));
  nav.whenClosed(&nav, record);
  nav.push(QStringLiteral("/forgot"));
  nav.pop();
  EXPECT_TRUE(results.isEmpty());
  nav.pop(true);
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results.at(0), QVariant(true));
  nav.push(QStringLiteral("/forgot"));
  nav.pop();
  EXPECT_EQ(results.size(), 1) << "once only";

  // Removed by replaceAll: a null result. With its context gone: nothing.
  nav.whenClosed(&nav, record);
  nav.replaceAll(QStringLiteral("/login"));
  ASSERT_EQ(results.size(), 2);
  EXPECT_TRUE(results.at(1).isNull());
  nav.push(QStringLiteral("/register"));
  {
    QObject context;
    nav.whenClosed(&context, record);
  }
  nav.pop(true);
  EXPECT_EQ(results.size(), 2);
}

class ShellView : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnLog::resetForTests();
    Shell::instance().resetForTests();
    ASSERT_TRUE(AppView::instance().create(800, 600));
    AppView::instance().view()->show();
  }
  void TearDown() override {
    AppView::instance().destroy();
    Shell::instance().resetForTests();
  }
  void start(bool hasToken, std::optional<UpdateInfo> mandatory = std::nullopt,
             std::optional<UpdateInfo> optional = std::nullopt) {
    AppView::instance().setRoot(new VedovOziApp(hasToken, mandatory, optional, &AppView::instance()));
    ASSERT_TRUE(test::waitUntil([] { return stack() && stack()->property("depth").toInt() >= 1; }));
  }
  static QQuickItem* root() { return AppView::instance().view()->rootObject(); }
  static QObject* stack() {
    return root() ? root()->findChild<QObject*>(QStringLiteral("screenStack")) : nullptr;
  }
  static QString shownRoute() {
    auto* item = qvariant_cast<QQuickItem*>(stack()->property("currentItem"));
    return item ? item->objectName().remove(QStringLiteral("screen:")) : QString();
  }
  static int depth() { return stack()->property("depth").toInt(); }
};

TEST_F(ShellView, FirstScreenThenNavigation) {
  start(false);
  EXPECT_EQ(shownRoute(), QStringLiteral("/login"));
  EXPECT_EQ(Shell::instance().navigator()->stack(), QStringList{"/login"});

  Shell::instance().navigator()->push(QStringLiteral("/register"));
  ASSERT_TRUE(test::waitUntil([] { return depth() == 2 && shownRoute() == QLatin1String("/register"); }));
  Shell::instance().navigator()->pop();
  ASSERT_TRUE(test::waitUntil([] { return depth() == 1 && shownRoute() == QLatin1String("/login"); }));
  Shell::instance().navigator()->push(QStringLiteral("/forgot"));
  Shell::instance().navigator()->replaceAll(QStringLiteral("/home"));
  ASSERT_TRUE(test::waitUntil([] { return depth() == 1 && shownRoute() == QLatin1String("/home"); }));
}

TEST_F(ShellView, TheFirstHomeScreenAloneReceivesTheOptionalUpdate) {
  const UpdateInfo offer{true, false, QStringLiteral("1.3.0"), QStringLiteral("Faster"),
                         QStringLiteral("http://x/u.zip")};
  start(true, std::nullopt, offer);
  EXPECT_EQ(shownRoute(), QStringLiteral("/home"));
  // The first home screen took the offer; the shell hands it out no more.
  auto* home = AppView::instance().view()->rootObject()->findChild<HomeScreen*>();
  ASSERT_TRUE(home);
  const QVariantMap update = home->optionalUpdate().toMap();
  EXPECT_EQ(update.value(QStringLiteral("version")).toString(), QStringLiteral("1.3.0"));
  EXPECT_EQ(update.value(QStringLiteral("url")).toString(), QStringLiteral("http://x/u.zip"));
  EXPECT_TRUE(Shell::instance().takeOptionalUpdate().isNull()) << "a later /home carries no offer";
}

TEST_F(ShellView, AMandatoryUpdateIsTheOnlyScreen) {
  const UpdateInfo must{true, true, QStringLiteral("2.0.0"), QString(), QStringLiteral("http://x/u.zip")};
  start(false, must);
  EXPECT_EQ(shownRoute(), QStringLiteral("/update"));
  EXPECT_EQ(Shell::instance().mandatoryUpdate().toMap().value(QStringLiteral("version")).toString(),
            QStringLiteral("2.0.0"));
  EXPECT_TRUE(Shell::instance().takeOptionalUpdate().isNull());
}

TEST_F(ShellView, TheServersTabRequestGoesBackToHome) {
  start(true);
  QStringList tabs;
  QObject::connect(&Shell::instance(), &Shell::homeTabRequested,
                   [&tabs](const QString& tab) { tabs << tab; });
  Shell::instance().navigator()->push(QStringLiteral("/plans"));
  Shell::instance().requestServersTab();
  EXPECT_EQ(Shell::instance().navigator()->current(), QStringLiteral("/home"));
  EXPECT_EQ(tabs, QStringList{"servers"});
  ASSERT_TRUE(test::waitUntil([] { return depth() == 1; }));
}

TEST_F(ShellView, APageIsBuiltWithItsProperties) {
  start(true);
  Shell::instance().navigator()->push(QStringLiteral("/plans"));
  Shell::instance().navigator()->pushPage(QStringLiteral("PlanDetailScreen"),
                                          {{QStringLiteral("period"), QStringLiteral("halfyear")}});
  ASSERT_TRUE(test::waitUntil([] { return depth() == 3 && shownRoute() == QLatin1String("PlanDetailScreen"); }));
  auto* page = qvariant_cast<QQuickItem*>(stack()->property("currentItem"));
  EXPECT_EQ(page->property("period").toString(), QStringLiteral("halfyear"));
  Shell::instance().navigator()->pop(true);
  ASSERT_TRUE(test::waitUntil([] { return depth() == 2 && shownRoute() == QLatin1String("/plans"); }));
}

TEST_F(ShellView, NoticesShowOneAfterAnother) {
  start(false);
  auto* text = root()->findChild<QObject*>(QStringLiteral("noticeText"));
  auto* bubble = root()->findChild<QObject*>(QStringLiteral("noticeBubble"));
  ASSERT_TRUE(text && bubble);
  Shell::instance().notices()->show(QStringLiteral("Saved"), QStringLiteral("#16A34A"), 300);
  Shell::instance().notices()->show(QStringLiteral("Second"), QString(), 300);
  EXPECT_EQ(text->property("text").toString(), QStringLiteral("Saved"));
  EXPECT_EQ(bubble->property("color").value<QColor>(), QColor(QStringLiteral("#16A34A")));
  ASSERT_TRUE(test::waitUntil([&] { return text->property("text").toString() == QLatin1String("Second"); }));
  ASSERT_TRUE(test::waitUntil([&] { return !bubble->property("visible").toBool(); }));
  EXPECT_EQ(Shell::instance().notices()->shown().size(), 2);
}

TEST_F(ShellView, AStartupFailureIsShownInTheWindow) {
  AppView::instance().showStartupFailure(QStringLiteral("CryptoException: bad key"));
  ASSERT_TRUE(test::waitUntil([] { return root() != nullptr; }));
  EXPECT_EQ(root()->objectName(), QStringLiteral("startupFailed"));
  EXPECT_EQ(root()->property("errorText").toString(), QStringLiteral("CryptoException: bad key"));
}

TEST_F(ShellView, FrameCallbacksWaitForTheRoot) {
  int called = 0;
  AppView::instance().onNextFrame([&called] { ++called; });
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(called, 0) << "no frame before the root exists";
  start(false);
  ASSERT_TRUE(test::waitUntil([&] { return called == 1; }));
}

TEST(ToolkitErrors, QmlErrorsAreLoggedAndStillPrinted) {
  VpnLog::resetForTests();
  installToolkitErrorHandler();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nItem { Component.onCompleted: undefinedFunction() }",
                    QUrl(QStringLiteral("qrc:/broken/Broken.qml")));
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(test::waitUntil([] { return VpnLog::dump().contains(QLatin1String("Vediz error")); }));
  EXPECT_TRUE(VpnLog::dump().contains(QLatin1String("undefinedFunction")));

  // Messages of the application's own C++ code are not the toolkit's.
  VpnLog::resetForTests();
  qWarning("plain warning from C++");
  EXPECT_FALSE(VpnLog::dump().contains(QLatin1String("Vediz error")));
  EXPECT_TRUE(isToolkitMessage("qml", nullptr, QStringLiteral("x")));
  EXPECT_TRUE(isToolkitMessage("default", nullptr, QStringLiteral("qrc:/VedovOZI/Main.qml:3: TypeError")));
  EXPECT_FALSE(isToolkitMessage("default", "app/services/api_service.cpp", QStringLiteral("network")));
}

TEST(ToolkitErrors, AFailingChannelHandlerIsLoggedAndPrinted) {
  // What the messenger reports when the disconnect behind "disconnect_vpn" fails.
  VpnLog::resetForTests();
  ::testing::internal::CaptureStderr();
  reportToolkitError(std::make_exception_ptr(AppException(QStringLiteral("disconnect broke"))));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(VpnLog::dump().contains(QLatin1String("Vediz error")));
  EXPECT_TRUE(VpnLog::dump().contains(QLatin1String("Exception: disconnect broke")));
  EXPECT_NE(printed.find("Exception: disconnect broke"), std::string::npos) << printed;
}

}  // namespace
}  // namespace vedovozi
