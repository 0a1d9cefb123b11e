// The sign-in screens' view-models against the real reference backend in this process: sign-in,
// the automatic submit, registration with the code from the backend's outbox, the reset request and
// the server environment, with the navigation and notices they ask for.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/screens/signin/forgot_screen.h"
#include "app/screens/signin/login_screen.h"
#include "app/screens/signin/register_screen.h"
#include "app/screens/signin/server_selection_screen.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/server_preference.h"
#include "app/services/session.h"
#include "app/shell/navigator.h"
#include "app/widgets/code_input.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <QSignalSpy>
#include <QTcpServer>

#include <chrono>
#include <memory>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

using namespace std::chrono_literals;
using test::BackendFixture;
using test::Fault;

const QString kEmail = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("correct horse 1");

// A loopback port that nothing listens on.
quint16 closedPort() {
  // Port 0 lets the system pick a free port. The number has to be read before close(), because a
  // closed server reports 0.
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  const quint16 port = s.serverPort();
  s.close();
  return port;
}

// Lets queued work run for a while (for checks that something did NOT happen).
void settle(std::chrono::milliseconds time = 200ms) {
  // The condition never holds, so this always waits the full time; the result is of no interest.
  test::waitUntil([] { return false; }, time);
}

// googletest builds a new fixture for each test. The preference file is the common ground: the
// session, the server environment store and the screens all work on the same prefs object, so a
// test can write through one and check through another.
class SignInFlowTest : public ::testing::Test {
 protected:
  // The order matters: the session needs the preferences and the protection, and saving the server
  // environment needs the backend's address. The device identity is reset here and in TearDown so
  // that no test starts with the one another test left.
  void SetUp() override {
    DeviceIdentity::resetForTests();
    dir = test::freshDir(QStringLiteral("signin"));
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    protection = test::isolatedDataProtection(dir + QStringLiteral("/user-data.key"));
    newApi();
    // The login screen reaches this backend through the server environment preference.
    ServerPreferenceStore store(prefs);
    test::await(store.save(ServerPreferenceStore::kDevelopment, base(), backend.port()));
    // Each test starts with /login as the only entry, which the comparisons of the whole stack
    // build on.
    nav.replaceAll(QStringLiteral("/login"));
  }
  void TearDown() override { DeviceIdentity::resetForTests(); }

  // A fresh service over the same preference file, as after a restart.
  void newApi() {
    // Replacing api destroys the old service, while screens made earlier still hold a plain
    // pointer to it. Close such screens first, or at least start nothing on them afterwards.
    session = std::make_shared<SessionStore>(prefs, protection);
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    test::await(api->init());
  }

  QString base() const { return QString::fromStdString(backend.baseUrl()); }
  // Registration and reset use the URL the transport already holds (a sign-in stores it).
  void pointApiAtBackend() { test::await(api->setServerUrl(base())); }
  // The total runs from the start of the test, so a test with several rounds has to compare with a
  // number it read before.
  int requests(const char* path) const { return backend.requestCount(path); }

  // A screen with a context of its own (it owns it): this fixture's navigator, notices, backend
  // client as it is now (newApi() replaces it) and preference store.
  template <typename Screen>
  std::unique_ptr<Screen> make() {
    // The context holds plain pointers to fixture members. Screens are local to a test body and so
    // are destroyed before the navigator, the notices and the service they point to.
    auto screen = std::make_unique<Screen>();
    screen->setContext(new ScreenContext(
        {.navigator = &nav, .notices = &notices, .api = api.get(), .preferences = prefs}, screen.get()));
    return screen;
  }
  std::unique_ptr<LoginScreen> loginScreen() { return make<LoginScreen>(); }
  std::unique_ptr<RegisterScreen> registerScreen() { return make<RegisterScreen>(); }
  std::unique_ptr<ForgotScreen> forgotScreen() { return make<ForgotScreen>(); }
  std::unique_ptr<ServerSelectionScreen> serverScreen() { return make<ServerSelectionScreen>(); }

  // The message the backend gives for a call, read straight from the service.
  QString failureOf(QCoro::Task<LoginResult>&& task) {
    // Turns the exception of a refused call into the same text the screens show. An empty result
    // means the call succeeded, so callers must check that it is not empty before using it as an
    // expectation.
    try {
      test::await(std::move(task));
    } catch (const std::exception& e) {
      return errorText(e);
    }
    return QString();
  }

  // Declared first, so it is destroyed last: the service and the session are gone before the
  // backend goes. It also exists before SetUp asks for its address.
  BackendFixture backend;
  QString dir;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<DataProtection> protection;
  std::shared_ptr<SessionStore> session;
  std::unique_ptr<ApiService> api;
  Navigator nav;
  Notices notices;
};

// ---- Login ----

TEST_F(SignInFlowTest, SignInStoresTheOptionsAndReplacesTheStackWithHome) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  auto screen = loginScreen();
  screen->open();
  EXPECT_EQ(screen->email(), QString());
  // The spy starts after SetUp's own replaceAll, so only the navigation of this sign-in is
  // counted.
  QSignalSpy navigated(&nav, &Navigator::navigated);

  // The blanks must not reach the session: its e-mail is later compared with the bare address.
  screen->setEmail(QStringLiteral("  ") + kEmail + QStringLiteral(" "));
  screen->setPassword(kPassword);
  screen->setRememberPassword(true);
  screen->setAutoLogin(true);
  // submit() returns while the sign-in is still running, so the locked state can be checked before
  // the event loop gets a turn.
  screen->submit();
  // While it runs: a spinner, both boxes locked, further presses ignored.
  EXPECT_TRUE(screen->loading());
  EXPECT_FALSE(screen->autoLoginEnabled());
  screen->setRememberPassword(false);
  // The box keeps its tick, because a change made while the sign-in runs is dropped.
  EXPECT_TRUE(screen->rememberPassword());
  screen->submit();

  ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->errorText(), QString());
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/home")});
  ASSERT_EQ(navigated.size(), 1);
  EXPECT_EQ(navigated.at(0).at(1).toBool(), true) << "the whole stack is replaced";
  // One request of each kind shows that the second submit() was ignored and not queued.
  EXPECT_EQ(requests("/handshake"), 1);
  EXPECT_EQ(requests("/auth/login"), 1);

  EXPECT_TRUE(session->hasToken());
  EXPECT_EQ(session->email, kEmail);
  EXPECT_EQ(session->serverUrl, base());
  EXPECT_TRUE(session->rememberPassword);
  EXPECT_TRUE(session->autoLogin);
  EXPECT_EQ(session->savedPassword, kPassword);
  EXPECT_EQ(prefs->getBool(QStringLiteral("dedav_remember_password")), true);
  EXPECT_EQ(prefs->getBool(QStringLiteral("dedav_auto_login")), true);
  // The stored text must be there and must not hold the plain password. The check for empty is
  // needed because an empty text would pass the second check too.
  const QString stored = prefs->getString(QStringLiteral("dedav_password")).value_or(QString());
  EXPECT_FALSE(stored.isEmpty());
  EXPECT_FALSE(stored.contains(kPassword));
}

TEST_F(SignInFlowTest, AWrongPasswordShowsTheBackendsMessageAndLeavesTheOptionsAlone) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  // Remembered from an earlier sign-in, without automatic sign-in.
  test::await(session->saveLoginOptions(false, kEmail, QStringLiteral("old password"), true));
  // The stored form is kept as it is, so the comparison after the failed attempt shows that the
  // entry was not rewritten.
  const auto storedBefore = prefs->getString(QStringLiteral("dedav_password"));
  pointApiAtBackend();
  // Asking the service directly yields the backend's own wording without repeating it here. This
  // call does not pass through the login screen, so the server URL had to be set first.
  const QString expected = failureOf(api->login(kEmail, QStringLiteral("wrong")));
  ASSERT_FALSE(expected.isEmpty());

  auto screen = loginScreen();
  screen->open();
  EXPECT_EQ(screen->password(), QStringLiteral("old password"));
  EXPECT_TRUE(screen->rememberPassword());
  EXPECT_FALSE(screen->autoLogin());
  screen->setEmail(kEmail);
  screen->setPassword(QStringLiteral("wrong"));
  // Ticked only for the attempt that fails. Options are stored after a successful sign-in, so the
  // session and the preferences must still say false afterwards.
  screen->setAutoLogin(true);
  test::await(screen->submitAsync());

  EXPECT_EQ(screen->errorText(), expected);
  EXPECT_FALSE(screen->loading());
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
  EXPECT_FALSE(session->hasToken());
  EXPECT_FALSE(session->autoLogin);
  EXPECT_EQ(session->savedPassword, QStringLiteral("old password"));
  EXPECT_EQ(prefs->getBool(QStringLiteral("dedav_auto_login")), false);
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav_password")), storedBefore);

  // Fixing the password signs in; the error goes away with the new attempt.
  screen->setPassword(kPassword);
  // The same screen is used again, which shows that a failed attempt leaves it ready for another.
  test::await(screen->submitAsync());
  EXPECT_EQ(screen->errorText(), QString());
  EXPECT_EQ(nav.current(), QStringLiteral("/home"));
}

TEST_F(SignInFlowTest, FailuresShowTheirTextForm) {
  // arrange runs before the screen of its case is made. The network case has to stay last, because
  // it points the stored server environment at a dead port and nothing sets it back.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString expected;
  };
  // A plain JSON reply with status 200 is still a failure here: the client expects a sealed
  // envelope, and the error text keeps the exception's name in front.
  Fault notSealed;
  notSealed.status = 200;
  notSealed.body = R"({"ok":true})";
  // For an error status the message field of the plain body is what the user reads, not the short
  // error code beside it.
  Fault refused;
  refused.status = 503;
  refused.body = R"({"ok":false,"error":"maintenance","message":"Back in five minutes"})";
  const Case cases[] = {
      {"backend refusal", [&] { backend.injectFault("/handshake", refused); },
       QStringLiteral("Back in five minutes")},
      {"envelope failure", [&] { backend.injectFault("/handshake", notSealed); },
       QStringLiteral("CryptoException: unsupported envelope")},
      {"network failure",
       [&] {
         ServerPreferenceStore store(prefs);
         test::await(store.save(ServerPreferenceStore::kDevelopment,
                                QStringLiteral("http://127.0.0.1:%1").arg(closedPort()), std::nullopt));
       },
       QString()},
  };
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto screen = loginScreen();
    screen->open();
    screen->setEmail(kEmail);
    screen->setPassword(kPassword);
    test::await(screen->submitAsync());
    // An empty expectation marks the case whose text comes from the HTTP client and is therefore
    // compared with a direct call instead of a fixed string.
    if (c.expected.isEmpty()) {
      // The HTTP client's own error, unchanged: the same text a direct call ends in.
      QString direct;
      try {
        // The attempt above left the dead address in the transport, so this call fails in the same
        // way.
        test::await(api->handshake());
      } catch (const std::exception& e) {
        direct = errorText(e);
      }
      EXPECT_FALSE(direct.isEmpty());
      EXPECT_EQ(screen->errorText(), direct);
    } else {
      EXPECT_EQ(screen->errorText(), c.expected);
    }
    EXPECT_FALSE(screen->loading());
    EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
    EXPECT_FALSE(session->hasToken());
  }
  // Checked once after the loop, so it covers all three cases.
  EXPECT_EQ(requests("/auth/login"), 0) << "login is not called when the handshake fails";
}

TEST_F(SignInFlowTest, BothOptionsStoredSubmitOnceByThemselvesAtAStartButNotAfterASignOut) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  auto first = loginScreen();
  first->open();
  first->setEmail(kEmail);
  first->setPassword(kPassword);
  first->setRememberPassword(true);
  first->setAutoLogin(true);
  test::await(first->submitAsync());
  ASSERT_EQ(nav.current(), QStringLiteral("/home"));
  // The screen has to go before newApi() below destroys the service it points to.
  first.reset();

  // After a sign-out the fresh login screen waits for the user (or nobody could leave); a start of
  // the program signs in by itself, once.
  for (const char* when : {"after a sign-out", "after a restart"}) {
    SCOPED_TRACE(when);
    const bool restart = std::string(when) == "after a restart";
    // Read anew in each round, because the count already holds the first sign-in.
    const int before = requests("/auth/login");
    // Signing out drops the token but keeps the stored e-mail, password and both options, as the
    // checks on the fresh screen show.
    test::await(api->logout());
    // The running service and session remember that the user signed out, which holds back the
    // automatic submit. New ones over the same file do not, so the stored options take effect
    // again.
    if (restart) newApi();
    nav.replaceAll(QStringLiteral("/login"));
    auto screen = loginScreen();
    screen->open();
    screen->open();  // a second open does not schedule a second submit
    EXPECT_EQ(screen->email(), kEmail);
    EXPECT_EQ(screen->password(), kPassword);
    EXPECT_TRUE(screen->rememberPassword());
    EXPECT_TRUE(screen->autoLogin());
    if (restart) {
      ASSERT_TRUE(test::waitUntil([&] { return nav.current() == QLatin1String("/home"); }));
    }
    // After a restart this gives a second, unwanted submit time to show itself; after a sign-out
    // it does so for any submit at all.
    settle();
    EXPECT_EQ(requests("/auth/login"), before + (restart ? 1 : 0));
    EXPECT_EQ(session->hasToken(), restart);
    EXPECT_EQ(nav.current(), restart ? QStringLiteral("/home") : QStringLiteral("/login"));
  }
}

TEST_F(SignInFlowTest, AnUnreadableRememberedPasswordStopsTheAutomaticSubmitAtThePasswordCheck) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  // The entries are written straight into the preferences and then newApi() builds a session that
  // has to read them, as at a start of the program.
  prefs->setString(QStringLiteral("dedav_email"), kEmail);
  prefs->setBool(QStringLiteral("dedav_remember_password"), true);
  prefs->setBool(QStringLiteral("dedav_auto_login"), true);
  prefs->setString(QStringLiteral("dedav_password"), QStringLiteral("%% not base64 %%"));
  newApi();
  // A stored password that cannot be decoded is read as empty and does not make the start fail.
  ASSERT_EQ(session->savedPassword, QString());

  auto screen = loginScreen();
  screen->open();
  EXPECT_EQ(screen->password(), QString());
  // open() only schedules the automatic submit, so the error appears a little later and has to be
  // waited for.
  ASSERT_TRUE(test::waitUntil([&] { return !screen->passwordError().isEmpty(); }));
  EXPECT_EQ(screen->passwordError(), QStringLiteral("Enter your password"));
  EXPECT_EQ(screen->emailError(), QString());
  settle();
  // No handshake either: the field checks come before the first request.
  EXPECT_EQ(requests("/handshake"), 0);
  EXPECT_EQ(requests("/auth/login"), 0);
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
}

TEST_F(SignInFlowTest, TheHiddenShortcutSendsNothingButATrailingBlankInThePasswordSignsIn) {
  // The e-mail is trimmed before it is compared, the password is not. Blanks around the address
  // therefore still match, while one blank after the password makes it an ordinary sign-in that
  // the backend refuses.
  struct Case {
    QString email;
    QString password;
    bool shortcut;
  };
  const Case cases[] = {
      {QStringLiteral("7@7.7"), QStringLiteral("8627"), true},
      {QStringLiteral("   7@7.7  "), QStringLiteral("8627"), true},
      {QStringLiteral("7@7.7"), QStringLiteral("8627 "), false},
  };
  // Counts the cases that really reach the backend, so the expected request totals after the three
  // cases are 0, 0 and 1.
  int signIns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.toStdString() + " / '" + c.email.toStdString() + "'");
    // A shortcut case leaves /server-selection on the stack, so every case starts from a fresh
    // one.
    nav.replaceAll(QStringLiteral("/login"));
    auto screen = loginScreen();
    screen->open();
    screen->setEmail(c.email);
    screen->setPassword(c.password);
    screen->setRememberPassword(true);
    test::await(screen->submitAsync());
    if (c.shortcut) {
      EXPECT_EQ(nav.stack(), (QStringList{"/login", "/server-selection"}));
      EXPECT_EQ(screen->errorText(), QString());
    } else {
      ++signIns;
      EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
      EXPECT_EQ(screen->errorText(), QStringLiteral("Invalid e-mail or password."));
    }
    EXPECT_EQ(requests("/handshake"), signIns);
    EXPECT_EQ(requests("/auth/login"), signIns);
    // The remember box was ticked in each case, yet neither the shortcut nor a refused sign-in may
    // store it.
    EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_remember_password"))) << "nothing is stored";
  }
}

TEST_F(SignInFlowTest, AClosedLoginScreenIsNotTouchedWhenItsSignInEnds) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  Fault slow;
  // The delay leaves time to close the screen while the reply is still on its way.
  slow.delay = 300ms;
  backend.injectFault("/auth/login", slow);
  auto screen = loginScreen();
  screen->open();
  screen->setEmail(kEmail);
  screen->setPassword(kPassword);
  screen->setRememberPassword(true);
  screen->submit();
  // Closing the screen earlier could test a sign-in that never got as far as the login request.
  ASSERT_TRUE(test::waitUntil([&] { return requests("/auth/login") == 1; }));
  screen.reset();
  // The service belongs to the fixture and not to the screen, so the request carries on and the
  // token still arrives.
  ASSERT_TRUE(test::waitUntil([&] { return session->hasToken(); }));
  // The token can be there before the rest of the sign-in has run, so a late navigation gets time
  // to appear before the stack is checked.
  settle(300ms);
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")}) << "no navigation from a closed screen";
  // The sign-in itself happened, so its options are kept.
  EXPECT_TRUE(session->rememberPassword);
}

TEST_F(SignInFlowTest, ALoginScreenClosedBeforeItsAutomaticSubmitSendsNothing) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  // The first flag is the automatic sign-in and the last one the remembered password. Both are
  // needed for the automatic submit, and nobody has signed out in this test, so one is due.
  test::await(session->saveLoginOptions(true, kEmail, kPassword, true));
  auto screen = loginScreen();
  screen->open();
  // The event loop has not run since open(), so the submit is still waiting and must disappear
  // with the screen.
  screen.reset();  // e.g. replaced at once by another screen
  settle();
  EXPECT_EQ(requests("/handshake"), 0);
  EXPECT_EQ(requests("/auth/login"), 0);
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
}

// ---- Registration ----

TEST_F(SignInFlowTest, RegistrationEndToEndWithTheCodeFromTheOutbox) {
  const QString email = QStringLiteral("new.user@example.com");
  pointApiAtBackend();
  nav.push(QStringLiteral("/register"));
  auto screen = registerScreen();
  // The blanks are there to tell the shown address from the one sent: the text in step 2 repeats
  // them, while the backend knows the trimmed address.
  screen->setEmail(QStringLiteral(" ") + email + QStringLiteral(" "));
  test::await(screen->sendCodeAsync());
  ASSERT_EQ(screen->errorText(), QString());
  EXPECT_EQ(screen->step(), 2);
  EXPECT_EQ(screen->codeSentText(), QStringLiteral("Code sent to  ") + email + QStringLiteral(" "));
  const std::optional<std::string> code = backend.latestCode(email.toStdString());
  ASSERT_TRUE(code.has_value());
  // The code is indexed at position 5 and spread over six boxes below, so its length has to be
  // certain.
  ASSERT_EQ(code->size(), 6u);

  // The boxes drive the screen as the view wires them.
  CodeInput input(6);
  QObject::connect(&input, &CodeInput::completed, screen.get(), &RegisterScreen::submitCode);

  // A wrong code first: the error shows, the digits stay, and fixing one box submits again.
  QString wrong = QString::fromStdString(*code);
  // Changes only the last digit, and always to a different one: a 0 becomes 1, anything else
  // becomes 0.
  wrong[5] = wrong[5] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
  // Pasted as one text with a separator, for example "123 - 456". The input strips it, fills all
  // boxes and emits completed, which starts the check.
  input.edit(0, wrong.left(3) + QStringLiteral(" - ") + wrong.mid(3));
  // Both parts are needed: before the check starts the screen is not loading either, but then it
  // has no error yet.
  ASSERT_TRUE(test::waitUntil([&] { return !screen->loading() && !screen->errorText().isEmpty(); }));
  EXPECT_EQ(screen->errorText(), QStringLiteral("The code is incorrect."));
  EXPECT_EQ(screen->step(), 2);
  EXPECT_EQ(input.code(), wrong);
  // Emptying the box makes the code incomplete, and refilling it completes the code again and so
  // submits it a second time.
  input.edit(5, QString());
  input.edit(5, QString::fromStdString(code->substr(5, 1)));
  ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 3; }));
  EXPECT_EQ(screen->errorText(), QString());
  EXPECT_EQ(requests("/auth/register/verify"), 2);

  // Step 3: each field's rule blocks the request.
  struct Details {
    QString name, password, repeat;
    QString nameError, passwordError, repeatError;
  };
  // Each row breaks one rule: a name of blanks only, a password of seven characters where eight
  // are the least, and a repeat that differs only in the case of its last letter. The empty
  // expectations also show that the previous row's error is gone.
  const Details invalid[] = {
      {"   ", "longenough", "longenough", "Enter your name", "", ""},
      {"Ada", "1234567", "1234567", "", "At least 8 characters", ""},
      {"Ada", "longenough", "longenougH", "", "", "Passwords do not match"},
  };
  for (const Details& d : invalid) {
    screen->setFullName(d.name);
    screen->setPassword(d.password);
    screen->setRepeatPassword(d.repeat);
    test::await(screen->createAccountAsync());
    EXPECT_EQ(screen->fullNameError(), d.nameError);
    EXPECT_EQ(screen->passwordError(), d.passwordError);
    EXPECT_EQ(screen->repeatPasswordError(), d.repeatError);
  }
  EXPECT_EQ(requests("/auth/register/complete"), 0);

  // The password has blanks inside, and the sign-in at the end uses it unchanged, so they have to
  // survive the registration.
  screen->setFullName(QStringLiteral("  New User "));
  screen->setPassword(QStringLiteral("pass word 9"));
  screen->setRepeatPassword(QStringLiteral("pass word 9"));
  test::await(screen->createAccountAsync());
  EXPECT_EQ(screen->errorText(), QString());
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/home")});
  EXPECT_TRUE(session->hasToken());
  EXPECT_EQ(session->email, email);
  // Registration neither runs the handshake nor stores sign-in options.
  EXPECT_EQ(requests("/handshake"), 0);
  EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_remember_password")));
  EXPECT_TRUE(notices.shown().isEmpty());

  // The account is real: the password signs in.
  newApi();
  // This sign-in calls the new service directly, without the login screen that would set the URL.
  test::await(api->setServerUrl(base()));
  // A refused sign-in throws here and fails the test, so no further check is needed.
  test::await(api->login(email, QStringLiteral("pass word 9")));
}

TEST_F(SignInFlowTest, ACodeCompletedWhileARequestRunsIsSentWhenItEnds) {
  const QString email = QStringLiteral("quick@example.com");
  pointApiAtBackend();
  auto screen = registerScreen();
  screen->setEmail(email);
  test::await(screen->sendCodeAsync());
  ASSERT_EQ(screen->step(), 2);

  // Wired as the view wires them.
  CodeInput input(6);
  QObject::connect(&input, &CodeInput::completed, screen.get(), &RegisterScreen::submitCode);
  // completed alone is not enough: the screen also has to hear of later edits, or it would send a
  // waiting code that the user has since taken apart.
  QObject::connect(&input, &CodeInput::boxesChanged, screen.get(), [&] { screen->codeEdited(input.code()); });
  Fault slow;
  slow.delay = 300ms;

  // Completed during a resend, then a box emptied again: nothing is sent after the resend.
  backend.injectFault("/auth/register/start", slow);
  screen->resendCode();
  ASSERT_TRUE(screen->loading());
  // The paste completes the code while the resend is loading, so it is held back. Emptying box 5
  // in the next line has to discard it.
  input.edit(0, QStringLiteral("000000"));
  input.edit(5, QString());
  ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }));
  // A code that was still waiting would be sent right after the resend, so the check for zero
  // requests needs this pause.
  settle();
  EXPECT_EQ(requests("/auth/register/verify"), 0);
  ASSERT_EQ(screen->errorText(), QString());

  // The resend mailed a new code.
  const QString code = QString::fromStdString(backend.latestCode(email.toStdString()).value());
  QString wrong = code;
  wrong[5] = wrong[5] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
  input.clear();
  // Only boxes 0 to 4 are filled, so nothing is submitted until the last digit is typed.
  for (int i = 0; i < 5; ++i) input.edit(i, code.mid(i, 1));

  // A wrong code is being checked while the last digit is corrected: the corrected code follows.
  backend.injectFault("/auth/register/verify", slow);
  // This digit completes the wrong code and starts a check that takes at least 300 ms, long enough
  // for the two edits below.
  input.edit(5, wrong.mid(5));
  ASSERT_TRUE(screen->loading());
  input.edit(5, QString());
  // The corrected code is complete while the first check still runs. It waits for that reply and
  // is then sent, which makes two requests in all.
  input.edit(5, code.mid(5));
  ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 3; }));
  EXPECT_EQ(requests("/auth/register/verify"), 2);
  // Step 3 can show before the request has fully ended, so the end of loading is waited for
  // separately.
  ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(screen->errorText(), QString());
}

TEST_F(SignInFlowTest, RefusalsInTheFirstAndLastStepKeepTheStep) {
  const QString taken = QStringLiteral("An account with this e-mail already exists. Please sign in.");
  pointApiAtBackend();
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  nav.push(QStringLiteral("/register"));

  // Step 1: an address that already has an account.
  auto screen = registerScreen();
  screen->setEmail(kEmail);
  test::await(screen->sendCodeAsync());
  EXPECT_EQ(screen->errorText(), taken);
  EXPECT_EQ(screen->step(), 1);
  EXPECT_FALSE(screen->loading());

  // Step 3: the address got an account while the form was being filled in.
  const QString email = QStringLiteral("late@example.com");
  // The same screen goes on with another address, so this also shows that a refusal in step 1 does
  // not block it.
  screen->setEmail(email);
  test::await(screen->sendCodeAsync());
  ASSERT_EQ(screen->step(), 2);
  EXPECT_EQ(screen->errorText(), QString()) << "a new request clears the old error";
  test::await(
      screen->submitCodeAsync(QString::fromStdString(backend.latestCode(email.toStdString()).value())));
  ASSERT_EQ(screen->step(), 3);
  // Created only after the code was accepted, so that the last request is the one that is refused.
  backend.createUser(email.toStdString(), "someone else 1", "Other");
  screen->setFullName(QStringLiteral("Late User"));
  screen->setPassword(QStringLiteral("late pass 12"));
  screen->setRepeatPassword(QStringLiteral("late pass 12"));
  test::await(screen->createAccountAsync());
  EXPECT_EQ(screen->errorText(), taken);
  EXPECT_EQ(screen->step(), 3);
  EXPECT_FALSE(screen->loading());
  EXPECT_EQ(nav.stack(), (QStringList{"/login", "/register"}));
  EXPECT_FALSE(session->hasToken());
}

TEST_F(SignInFlowTest, CodeLifetimeComesFromTheBackendAndDefaultsToTen) {
  pointApiAtBackend();
  struct Case {
    const char* reply;
    QString expires;
  };
  // The second reply has no expires_in, so the screen has to fall back to ten minutes.
  const Case cases[] = {
      {R"({"ok":true,"email":"x@example.com","expires_in":15,"sent":true})", "expires in 15 min"},
      {R"({"ok":true,"email":"x@example.com"})", "expires in 10 min"},
  };
  for (const Case& c : cases) {
    Fault reply;
    reply.body = c.reply;
    // The body has to be sealed to pass as a real reply; a plain one would end in an envelope
    // error, as in the test of the failure texts.
    reply.sealBody = true;
    backend.injectFault("/auth/register/start", reply);
    auto screen = registerScreen();
    screen->setEmail(QStringLiteral("x@example.com"));
    test::await(screen->sendCodeAsync());
    EXPECT_EQ(screen->step(), 2);
    EXPECT_EQ(screen->expiresText(), c.expires);
  }
}

TEST_F(SignInFlowTest, ResendSendsEveryTimeAndShowsTheToastEachTime) {
  pointApiAtBackend();
  auto screen = registerScreen();
  screen->setEmail(QStringLiteral("twice@example.com"));
  test::await(screen->sendCodeAsync());
  ASSERT_EQ(screen->step(), 2);
  test::await(screen->resendCodeAsync());
  test::await(screen->resendCodeAsync());
  // One request for the first code and two resends, sent one after the other without a waiting
  // time.
  EXPECT_EQ(requests("/auth/register/start"), 3);
  // Two and not three: the first code is announced by step 2 itself, not by a toast.
  ASSERT_EQ(notices.shown().size(), 2);
  for (const Notices::Notice& n : notices.shown()) {
    EXPECT_EQ(n.text, QStringLiteral("A new code was sent — check your email."));
    EXPECT_EQ(n.durationMs, 4000);
  }
  EXPECT_EQ(screen->step(), 2);

  // A failed resend shows its error in the step and no toast.
  Fault refused;
  refused.status = 429;
  refused.body = R"({"ok":false,"message":"Slow down"})";
  backend.injectFault("/auth/register/start", refused);
  test::await(screen->resendCodeAsync());
  EXPECT_EQ(screen->errorText(), QStringLiteral("Slow down"));
  // Still the two toasts from before, so the failed resend added none.
  EXPECT_EQ(notices.shown().size(), 2);
}

TEST_F(SignInFlowTest, ChangeEmailGoesBackAndSendsTheNewAddress) {
  pointApiAtBackend();
  auto screen = registerScreen();
  screen->setEmail(QStringLiteral("first@example.com"));
  test::await(screen->sendCodeAsync());
  ASSERT_EQ(screen->step(), 2);
  // An error in step 2 is cleared by going back.
  test::await(screen->submitCodeAsync(QStringLiteral("000000")));
  // Makes sure there is an error to clear; without one the check after changeEmail() would prove
  // nothing.
  ASSERT_FALSE(screen->errorText().isEmpty());
  screen->changeEmail();
  EXPECT_EQ(screen->step(), 1);
  EXPECT_EQ(screen->errorText(), QString());
  // The old address stays in the field so that it can be corrected instead of typed again.
  EXPECT_EQ(screen->email(), QStringLiteral("first@example.com"));

  screen->setEmail(QStringLiteral("second@example.com"));
  test::await(screen->sendCodeAsync());
  EXPECT_EQ(screen->step(), 2);
  EXPECT_EQ(screen->codeSentText(), QStringLiteral("Code sent to second@example.com"));
  EXPECT_TRUE(backend.latestCode("second@example.com").has_value());
  // One request for each address: going back sends nothing by itself.
  EXPECT_EQ(requests("/auth/register/start"), 2);
}

TEST_F(SignInFlowTest, AClosedRegisterScreenShowsNoToast) {
  pointApiAtBackend();
  auto screen = registerScreen();
  screen->setEmail(QStringLiteral("gone@example.com"));
  test::await(screen->sendCodeAsync());
  Fault slow;
  slow.delay = 300ms;
  backend.injectFault("/auth/register/start", slow);
  screen->resendCode();
  // The first code was request 1, so a count of 2 means the resend is under way when the screen is
  // closed.
  ASSERT_TRUE(test::waitUntil([&] { return requests("/auth/register/start") == 2; }));
  screen.reset();
  // Twice the delay of the reply, so that a toast would fall inside this wait.
  settle(600ms);
  EXPECT_TRUE(notices.shown().isEmpty());
}

// ---- Password reset ----

TEST_F(SignInFlowTest, ResetMessageTwiceThenAFailureKeepsTheMessage) {
  pointApiAtBackend();
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");
  auto screen = forgotScreen();
  screen->setEmail(QStringLiteral(" ") + kEmail);
  test::await(screen->sendResetLinkAsync());
  EXPECT_EQ(screen->successMessage(), ForgotScreen::sentMessage());
  EXPECT_EQ(screen->errorText(), QString());
  test::await(screen->sendResetLinkAsync());
  EXPECT_EQ(screen->successMessage(), ForgotScreen::sentMessage());
  EXPECT_EQ(requests("/auth/forgot"), 2);
  EXPECT_TRUE(backend.latestResetLink(kEmail.toStdString()).has_value());

  Fault down;
  down.status = 500;
  down.body = R"({"ok":false,"message":"Mail is down"})";
  // The fault answers one request only: the second screen below gets its normal reply again.
  backend.injectFault("/auth/forgot", down);
  test::await(screen->sendResetLinkAsync());
  // The message of the earlier success stays beside the new error, since that link was sent after
  // all.
  EXPECT_EQ(screen->successMessage(), ForgotScreen::sentMessage());
  EXPECT_EQ(screen->errorText(), QStringLiteral("Mail is down"));
  EXPECT_FALSE(screen->loading());

  // An unknown address gets the same message.
  auto other = forgotScreen();
  other->setEmail(QStringLiteral("nobody@example.com"));
  test::await(other->sendResetLinkAsync());
  // Because the text is the same, the screen does not give away which addresses have an account.
  EXPECT_EQ(other->successMessage(), ForgotScreen::sentMessage());
}

TEST_F(SignInFlowTest, LeavingTheResetScreenWhileItsRequestRunsIsQuiet) {
  pointApiAtBackend();
  Fault slow;
  slow.delay = 300ms;
  backend.injectFault("/auth/forgot", slow);
  nav.push(QStringLiteral("/forgot"));
  auto screen = forgotScreen();
  // A QPointer turns null when its object is destroyed, so the check below shows that the running
  // request does not keep the screen alive.
  QPointer<ForgotScreen> watch(screen.get());
  screen->setEmail(kEmail);
  screen->sendResetLink();
  EXPECT_TRUE(screen->loading());
  // back() only changes the navigator's stack. The screen object still belongs to this test, which
  // destroys it two lines further down.
  screen->back();
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
  screen.reset();
  EXPECT_TRUE(watch.isNull());
  // The request reaches the backend although its screen is gone, so the reply below really has no
  // receiver.
  ASSERT_TRUE(test::waitUntil([&] { return requests("/auth/forgot") == 1; }));
  settle(600ms);  // the reply arrives for a screen that no longer exists
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
}

// ---- Server environment ----

TEST_F(SignInFlowTest, SavingProductionAfterACustomHostRemovesHostAndPort) {
  ServerPreferenceStore custom(prefs);
  test::await(custom.save(ServerPreferenceStore::kDevelopment, QStringLiteral("http://10.1.2.3:8899"), 8899));
  nav.push(QStringLiteral("/server-selection"));

  auto screen = serverScreen();
  test::await(screen->openAsync());
  EXPECT_EQ(screen->environment(), QStringLiteral("development"));
  EXPECT_EQ(screen->host(), QStringLiteral("http://10.1.2.3:8899"));
  EXPECT_EQ(screen->port(), QStringLiteral("8899"));

  screen->setEnvironment(QStringLiteral("production"));
  // A text that is no number would be refused for a custom server. Production uses no port, so it
  // must not stop the save.
  screen->setPort(QStringLiteral("not checked for production"));
  test::await(screen->saveAsync());
  EXPECT_EQ(screen->errorText(), QString());
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav_server_env")), QStringLiteral("production"));
  // The entries have to be gone and not just empty, so that no part of the old custom server is
  // left to be picked up.
  EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_custom_host")));
  EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_custom_port")));

  // The fresh login screen's next sign-in goes to the production URL.
  auto login = loginScreen();
  login->open();
  // Only the address is read and no sign-in is started, so the test sends nothing to production.
  EXPECT_EQ(login->serverPreference().getServerUrl(), ServerPreferenceStore::productionUrl());
  EXPECT_FALSE(login->serverPreference().isUsingCustomServer());
}

TEST_F(SignInFlowTest, FromTheShortcutThroughACustomServerToHome) {
  // Start on production, where this test must never send anything.
  ServerPreferenceStore reset(prefs);
  // SetUp stored this backend as the development server, so that choice has to be undone first.
  test::await(reset.save(ServerPreferenceStore::kProduction));
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Ada");

  auto login = loginScreen();
  login->open();
  login->setEmail(QStringLiteral("7@7.7"));
  login->setPassword(QStringLiteral("8627"));
  test::await(login->submitAsync());
  ASSERT_EQ(nav.current(), QStringLiteral("/server-selection"));

  // The navigator only records paths here, so the test makes the screen that the shortcut asked
  // for itself.
  auto selection = serverScreen();
  test::await(selection->openAsync());
  EXPECT_EQ(selection->environment(), QStringLiteral("production"));
  EXPECT_EQ(selection->host(), QString());
  selection->setEnvironment(QStringLiteral("development"));
  selection->setHost(QStringLiteral("   ") + base() + QStringLiteral("  "));
  // The port field accepts a sign and hexadecimal digits: port 8899 would be typed as +0x22c3. The
  // preferences then hold the plain number.
  selection->setPort(QStringLiteral("+0x%1").arg(backend.port(), 0, 16));
  test::await(selection->saveAsync());
  EXPECT_EQ(selection->hostError(), QString());
  EXPECT_EQ(selection->portError(), QString());
  ASSERT_EQ(nav.stack(), QStringList{QStringLiteral("/login")});
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav_custom_host")), base()) << "stored trimmed";
  EXPECT_EQ(prefs->getInt(QStringLiteral("dedav_custom_port")), backend.port());

  // The port is shown again in decimal.
  auto again = serverScreen();
  test::await(again->openAsync());
  EXPECT_EQ(again->port(), QString::number(backend.port()));

  // The assignment destroys the first login screen. The new one has to take the custom server from
  // the preferences, as nothing is handed over directly.
  login = loginScreen();
  login->open();
  login->setEmail(kEmail);
  login->setPassword(kPassword);
  test::await(login->submitAsync());
  EXPECT_EQ(login->errorText(), QString());
  EXPECT_EQ(nav.stack(), QStringList{QStringLiteral("/home")});
  // The session holds the custom address, which shows that the sign-in used the server chosen on
  // the screen and not production.
  EXPECT_EQ(session->serverUrl, base());
}

}  // namespace
}  // namespace vedovozi
