// The sign-in screens' rules that need no backend: field validators, the port parser, the hidden
// shortcut, the step indicator and the check-box rules of the login screen.
#include <gtest/gtest.h>

#include "app/platform/preferences.h"
#include "app/screens/signin/forgot_screen.h"
#include "app/screens/signin/login_screen.h"
#include "app/screens/signin/register_screen.h"
#include "app/screens/signin/server_selection_screen.h"
#include "app/services/server_preference.h"
#include "app/shell/navigator.h"
#include "tests/support/test_env.h"

#include <QSignalSpy>

#include "vedovozi_build_config.h"

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

TEST(ServerSelectionRules, PortValidation) {
  struct Case {
    QString text;
    QString error;
  };
  const QString invalid = QStringLiteral("Invalid port (1-65535)");
  const Case cases[] = {
      {"", "Enter port"},
      {"   ", "Enter port"},
      {"8899", ""},
      {" 8899 ", ""},
      {"1", ""},
      {"65535", ""},
      {"0", invalid},
      {"65536", invalid},
      {"70000", invalid},
      {"80a", invalid},
      {"+8899", ""},
      {"-1", invalid},
      {"-0", invalid},
      {"0x22C3", ""},  // 8899
      {"0X22c3", ""},
      {"+0x50", ""},
      {"-0x50", invalid},
      {"0x", invalid},
      {"0x10000", invalid},
      {"+", invalid},
      {"08899", ""},
      {"88 99", invalid},
      {"8899.0", invalid},
      {"99999999999999999999", invalid},  // beyond 64 bits
      {"٨٨٩٩", invalid},                  // digits of another script
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerSelectionScreen::validatePort(c.text), c.error)
        << "port text '" << c.text.toStdString() << "'";
  }
}

TEST(ServerSelectionRules, IntegerParser) {
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QStringLiteral("0x22C3")), 8899);
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QStringLiteral("-0x10")), -16);
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QStringLiteral("+42")), 42);
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QStringLiteral("9223372036854775807")),
            std::numeric_limits<qint64>::max());
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QStringLiteral("-9223372036854775808")),
            std::numeric_limits<qint64>::min());
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QStringLiteral("9223372036854775808")), std::nullopt);
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QStringLiteral("0xg")), std::nullopt);
  EXPECT_EQ(ServerSelectionScreen::parseInteger(QString()), std::nullopt);
}

TEST(ServerSelectionRules, HostValidationAndProductionSubtitle) {
  EXPECT_EQ(ServerSelectionScreen::validateHost(QStringLiteral("  ")), QStringLiteral("Enter server URL"));
  EXPECT_EQ(ServerSelectionScreen::validateHost(QStringLiteral("http://10.0.0.5:8899")), QString());
  EXPECT_EQ(ServerSelectionScreen::hostAndPort(QStringLiteral("http://203.0.113.7:8899")),
            QStringLiteral("203.0.113.7:8899"));
  ServerSelectionScreen screen;
  EXPECT_EQ(screen.productionSubtitle(),
            ServerSelectionScreen::hostAndPort(QString::fromUtf8(build::kProdApiBase)));
  EXPECT_TRUE(screen.productionSubtitle().endsWith(QStringLiteral(":8899")));
}

TEST(ServerSelectionScreenState, DevelopmentFieldsAreValidatedOnlyWhenChosen) {
  ServerSelectionScreen screen;
  Navigator nav;
  ScreenContext context({.navigator = &nav,
                         .preferences = Preferences::openFile(test::freshDir(QStringLiteral("sel")) +
                                                              QStringLiteral("/p.ini"))});
  screen.setContext(&context);
  test::await(screen.openAsync());
  EXPECT_EQ(screen.environment(), QStringLiteral("production"));
  EXPECT_FALSE(screen.development());

  screen.setEnvironment(QStringLiteral("development"));
  screen.setPort(QStringLiteral("0"));
  test::await(screen.saveAsync());
  EXPECT_EQ(screen.hostError(), QStringLiteral("Enter server URL"));
  EXPECT_EQ(screen.portError(), QStringLiteral("Invalid port (1-65535)"));
  EXPECT_TRUE(nav.stack().isEmpty()) << "an invalid form must not leave the screen";
  EXPECT_FALSE(screen.saving());

  // Switching back hides the fields and their messages.
  screen.setEnvironment(QStringLiteral("production"));
  EXPECT_EQ(screen.hostError(), QString());
  screen.setEnvironment(QStringLiteral("staging"));  // not a choice
  EXPECT_EQ(screen.environment(), QStringLiteral("production"));
}

TEST(LoginRules, HiddenShortcut) {
  struct Case {
    QString email;
    QString password;
    bool opens;
  };
  const Case cases[] = {
      {"7@7.7", "8627", true},   {"  7@7.7 ", "8627", true}, {"\t7@7.7\n", "8627", true},
      {"7@7.7", "8627 ", false}, {"7@7.7", " 8627", false},  {"7@7.70", "8627", false},
      {"7@7.7", "86270", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LoginScreen::isHiddenShortcut(c.email, c.password), c.opens)
        << "'" << c.email.toStdString() << "' / '" << c.password.toStdString() << "'";
}

TEST(LoginRules, Validators) {
  EXPECT_EQ(LoginScreen::validateEmail(QString()), QStringLiteral("Enter a valid email"));
  EXPECT_EQ(LoginScreen::validateEmail(QStringLiteral("user.example.com")),
            QStringLiteral("Enter a valid email"));
  EXPECT_EQ(LoginScreen::validateEmail(QStringLiteral("a@b")), QString());
  EXPECT_EQ(LoginScreen::validatePassword(QString()), QStringLiteral("Enter your password"));
  EXPECT_EQ(LoginScreen::validatePassword(QStringLiteral(" ")), QString());
}

TEST(LoginScreenState, CheckBoxRules) {
  LoginScreen screen;
  QSignalSpy changed(&screen, &LoginScreen::optionsChanged);
  EXPECT_EQ(screen.autoLoginSubtitle(), QStringLiteral("Enable \"Remember password\" first"));
  EXPECT_FALSE(screen.autoLoginEnabled());
  screen.setAutoLogin(true);  // disabled while "Remember password" is clear
  EXPECT_FALSE(screen.autoLogin());

  screen.setRememberPassword(true);
  EXPECT_TRUE(screen.autoLoginEnabled());
  EXPECT_EQ(screen.autoLoginSubtitle(), QString());
  screen.setAutoLogin(true);
  EXPECT_TRUE(screen.autoLogin());

  screen.setRememberPassword(false);
  EXPECT_FALSE(screen.autoLogin()) << "clearing Remember password clears Log in automatically";
  EXPECT_FALSE(screen.autoLoginEnabled());
  EXPECT_FALSE(changed.isEmpty());
}

TEST(LoginScreenState, ValidationMessagesAppearOnSubmitAndSendNothing) {
  LoginScreen screen;
  Navigator nav;
  ScreenContext context({.navigator = &nav});
  screen.setContext(&context);
  EXPECT_EQ(screen.emailError(), QString()) << "no message before the first submit";
  screen.setEmail(QStringLiteral("no-at-sign"));
  test::await(screen.submitAsync());
  EXPECT_EQ(screen.emailError(), QStringLiteral("Enter a valid email"));
  EXPECT_EQ(screen.passwordError(), QStringLiteral("Enter your password"));
  EXPECT_FALSE(screen.loading());
  EXPECT_TRUE(nav.stack().isEmpty());
  // After a submit the messages follow the edits.
  screen.setEmail(QStringLiteral("a@b.c"));
  EXPECT_EQ(screen.emailError(), QString());
}

TEST(LoginScreenState, HiddenShortcutOpensServerSelectionWithoutRequests) {
  LoginScreen screen;  // no API service given: the shortcut must not need one
  Navigator nav;
  nav.replaceAll(QStringLiteral("/login"));
  ScreenContext context({.navigator = &nav});
  screen.setContext(&context);
  screen.setEmail(QStringLiteral("  7@7.7  "));
  screen.setPassword(QStringLiteral("8627"));
  test::await(screen.submitAsync());
  EXPECT_EQ(nav.stack(), (QStringList{"/login", "/server-selection"}));
  EXPECT_FALSE(screen.loading());
  EXPECT_EQ(screen.errorText(), QString());
}

TEST(LoginScreenState, LinksOpenTheirRoutesOnTop) {
  LoginScreen screen;
  Navigator nav;
  nav.replaceAll(QStringLiteral("/login"));
  ScreenContext context({.navigator = &nav});
  screen.setContext(&context);
  screen.openForgot();
  EXPECT_EQ(nav.current(), QStringLiteral("/forgot"));
  nav.pop();
  screen.openRegister();
  EXPECT_EQ(nav.stack(), (QStringList{"/login", "/register"}));
}

TEST(RegisterRules, Validators) {
  EXPECT_EQ(RegisterScreen::validateEmail(QStringLiteral("x")), QStringLiteral("Enter a valid email"));
  EXPECT_EQ(RegisterScreen::validateFullName(QStringLiteral("   ")), QStringLiteral("Enter your name"));
  EXPECT_EQ(RegisterScreen::validateFullName(QStringLiteral(" Ann ")), QString());
  EXPECT_EQ(RegisterScreen::validatePassword(QStringLiteral("1234567")),
            QStringLiteral("At least 8 characters"));
  EXPECT_EQ(RegisterScreen::validatePassword(QStringLiteral("12345678")), QString());
  EXPECT_EQ(RegisterScreen::validateRepeat(QStringLiteral("secret12"), QStringLiteral("secret12")),
            QString());
  EXPECT_EQ(RegisterScreen::validateRepeat(QStringLiteral("secret12 "), QStringLiteral("secret12")),
            QStringLiteral("Passwords do not match"));
}

TEST(RegisterRules, StepIndicator) {
  struct Case {
    int step;
    QStringList circles;
    bool bar1;
    bool bar2;
  };
  const Case cases[] = {
      {1, {"current", "neutral", "neutral"}, false, false},
      {2, {"done", "current", "neutral"}, true, false},
      {3, {"done", "done", "current"}, true, true},
  };
  for (const Case& c : cases) {
    _Steps steps(c.step);
    QStringList circles;
    for (int n = 1; n <= 3; ++n) circles << steps.circle(n);
    EXPECT_EQ(circles, c.circles) << "step " << c.step;
    EXPECT_EQ(steps.barDone(1), c.bar1) << "step " << c.step;
    EXPECT_EQ(steps.barDone(2), c.bar2) << "step " << c.step;
    EXPECT_EQ(steps.circles(), c.circles);
    EXPECT_EQ(steps.bars(), (QVariantList{c.bar1, c.bar2}));
  }
  // The view follows step changes through the properties.
  _Steps steps(1);
  QSignalSpy changed(&steps, &_Steps::stepChanged);
  steps.setStep(2);
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(steps.circles().at(0), QStringLiteral("done"));
  EXPECT_EQ(_Steps::label(1), QStringLiteral("Email"));
  EXPECT_EQ(_Steps::label(2), QStringLiteral("Code"));
  EXPECT_EQ(_Steps::label(3), QStringLiteral("Details"));
}

TEST(RegisterScreenState, InitialTextsAndAnInvalidEmailSendsNothing) {
  RegisterScreen screen;
  EXPECT_EQ(screen.step(), 1);
  EXPECT_EQ(screen.codeLifetime(), 10);
  EXPECT_EQ(screen.expiresText(), QStringLiteral("expires in 10 min"));
  EXPECT_TRUE(screen.passwordsHidden());
  screen.setEmail(QStringLiteral("nobody"));
  test::await(screen.sendCodeAsync());  // no API service given: it must not be reached
  EXPECT_EQ(screen.emailError(), QStringLiteral("Enter a valid email"));
  EXPECT_EQ(screen.step(), 1);
  EXPECT_EQ(screen.codeSentText(), QStringLiteral("Code sent to nobody"));
}

TEST(ForgotScreenState, AnEmailWithoutAtSignShowsTheErrorWithoutARequest) {
  for (const QString& text : {QString(), QStringLiteral("someone.example")}) {
    ForgotScreen screen;  // no API service given: it must not be reached
    screen.setEmail(text);
    test::await(screen.sendResetLinkAsync());
    EXPECT_EQ(screen.errorText(), QStringLiteral("Enter a valid email"));
    EXPECT_FALSE(screen.loading());
    EXPECT_EQ(screen.successMessage(), QString());
  }
}

}  // namespace
}  // namespace vedovozi
