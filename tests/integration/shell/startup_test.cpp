// The start-up sequence: the automatic sign-in against the real backend, the update inputs, the
// first screen they lead to, and the order of the steps.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/session.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/startup.h"
#include "app/shell/vedovozi_app.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

namespace vedovozi {
namespace {

using test::BackendFixture;

// Counts matching lines, not matches: a line holding the text twice adds one.
int countLines(const QString& needle) {
  int n = 0;
  for (const QString& line : VpnLog::lines())
    if (line.contains(needle)) ++n;
  return n;
}

// Version and notes are fixed because the cases differ only in the two flags and in whether the
// address is empty.
UpdateInfo update(bool available, bool mandatory, const QString& url) {
  return UpdateInfo{available, mandatory, QStringLiteral("9.9.9"), QStringLiteral("notes"), url};
}

// One stored session and what the start makes of it. The optional strings keep "absent" (nullopt)
// apart from "empty" (QString()), since both forms are tested for the token, the email and the
// password.
struct SignInCase {
  const char* name;
  std::optional<QString> token;
  std::optional<QString> email;
  bool autoLogin;
  std::optional<QString> password;
  bool handshakeFails;
  // Failed requests count too: HandshakeFails expects 1 here and 0 logins.
  int handshakes;  // requests the backend saw
  int logins;
  bool success;  // "auto-login: success"
  bool failure;  // "auto-login: failed, showing login screen"
  const char* firstScreen;
};

// Runs the sign-in through a real ApiService against a test backend. Every case has a new folder,
// so no preferences or protection key carry over from another case.
class StartupSignIn : public ::testing::TestWithParam<SignInCase> {
 protected:
  void SetUp() override {
    VpnLog::resetForTests();
    const QString dir = test::freshDir(QStringLiteral("startup"));
    auto prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    auto protection = test::isolatedDataProtection(dir + QStringLiteral("/user-data.key"));
    session = std::make_shared<SessionStore>(prefs, protection);
    // The client gets the public key of this very backend, which the handshake between the two
    // relies on.
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    // The only account. kAda and kRight below must match it, or SignsIn and EmptyTokenSignsIn
    // would fail.
    backend.createUser("ada@example.com", "right password", "Ada");
  }

  // The real steps against the backend; the session as the case stores it.
  StartupSteps steps(const SignInCase& c) {
    // Starts from the real steps and replaces four: device identity, API start, app info and the
    // update check. The session, handshake and login steps stay bound to this API object.
    StartupSteps s = StartupSteps::with(*api, vpn);
    s.loadDeviceIdentity = []() -> QCoro::Task<void> { co_return; };
    // The case is copied into the closure, so the coroutine doesn't depend on the caller's
    // reference. The session fields are written last, after init() and setServerUrl(), so neither
    // call can overwrite the values of the case.
    s.initApi = [this, c]() -> QCoro::Task<void> {
      co_await api->init();
      co_await api->setServerUrl(QString::fromStdString(backend.baseUrl()));
      session->token = c.token;
      session->email = c.email;
      session->autoLogin = c.autoLogin;
      session->savedPassword = c.password;
    };
    s.loadAppInfo = []() -> QCoro::Task<void> { co_return; };
    s.checkUpdate = []() -> QCoro::Task<std::optional<UpdateInfo>> { co_return std::nullopt; };
    return s;
  }

  // Declared first and therefore destroyed last: the backend outlives the API client and the VPN
  // service that are built on top of it.
  BackendFixture backend;
  std::shared_ptr<SessionStore> session;
  std::unique_ptr<ApiService> api;
  VpnService vpn{VpnServiceOptions{.systemProxy = SystemProxyKind::none}};
};

// Checks each case from three sides: the requests the backend received, the lines in the log, and
// the first screen that follows from the result.
TEST_P(StartupSignIn, FollowsTheFourConditions) {
  const SignInCase& c = GetParam();
  if (c.handshakeFails)
    backend.injectFault("/handshake", test::Fault{.status = 500, .body = "{}", .times = -1});
  const StartupResult result = test::await(runStartupSequence(steps(c)));

  // For the skipped cases both counts are 0, which proves that the sign-in was not even tried. The
  // log alone could not show that.
  EXPECT_EQ(backend.requestCount("/handshake"), c.handshakes);
  EXPECT_EQ(backend.requestCount("/auth/login"), c.logins);
  EXPECT_EQ(countLines(QStringLiteral("auto-login: success")), c.success ? 1 : 0);
  EXPECT_EQ(countLines(QStringLiteral("auto-login: failed, showing login screen")), c.failure ? 1 : 0);
  // The app object works out its first screen from the result alone, so no window is needed.
  const VedovOziApp app(result.hasToken, result.mandatoryUpdate, result.optionalUpdate);
  EXPECT_EQ(app.firstScreen(), QString::fromLatin1(c.firstScreen));
  if (c.failure || !c.success) {
    // A failed or skipped sign-in leaves the stored options as they were.
    EXPECT_EQ(session->autoLogin, c.autoLogin);
    EXPECT_EQ(session->savedPassword, c.password);
  }
}

const QString kAda = QStringLiteral("ada@example.com");
const QString kRight = QStringLiteral("right password");

// The four conditions are no token, an email, automatic login switched on, and a password. An
// empty string counts as absent. Each case with zero requests breaks exactly one condition:
// AutoLoginOff has everything but the switch, so it ends at /login. EmptyTokenSignsIn meets all
// four, makes one handshake and one login, and ends at /home.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupSignIn,
    ::testing::Values(
        SignInCase{"TokenStored", QStringLiteral("stored-token"), kAda, true, kRight, false, 0, 0, false,
                   false, "/home"},
        SignInCase{"EmailEmpty", std::nullopt, QString(), true, kRight, false, 0, 0, false, false, "/login"},
        SignInCase{"EmailAbsent", std::nullopt, std::nullopt, true, kRight, false, 0, 0, false, false,
                   "/login"},
        SignInCase{"AutoLoginOff", std::nullopt, kAda, false, kRight, false, 0, 0, false, false, "/login"},
        SignInCase{"PasswordEmpty", std::nullopt, kAda, true, QString(), false, 0, 0, false, false, "/login"},
        SignInCase{"PasswordAbsent", std::nullopt, kAda, true, std::nullopt, false, 0, 0, false, false,
                   "/login"},
        SignInCase{"SignsIn", std::nullopt, kAda, true, kRight, false, 1, 1, true, false, "/home"},
        SignInCase{"EmptyTokenSignsIn", QString(), kAda, true, kRight, false, 1, 1, true, false, "/home"},
        SignInCase{"HandshakeFails", std::nullopt, kAda, true, kRight, true, 1, 0, false, true, "/login"},
        SignInCase{"WrongPassword", std::nullopt, kAda, true, QStringLiteral("wrong"), false, 1, 1, false,
                   true, "/login"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The update inputs and the first screen, without a backend. ----

struct UpdateCase {
  const char* name;
  bool signedIn;
  // Ignored when checkThrows is set, because the check then fails before returning it.
  std::optional<UpdateInfo> result;
  bool checkThrows;
  bool mandatory;  // mandatoryUpdate set
  bool optional;   // optionalUpdate set
  const char* firstScreen;
  // Differs from optional for OptionalSignedOut: the sequence reports the update, but /login is
  // not given it.
  bool firstScreenGetsUpdate;
};

class StartupUpdates : public ::testing::TestWithParam<UpdateCase> {};

// Replaces every step, so neither network nor disk is needed. The check may be passed as null if
// the caller sets checkUpdate before running the sequence.
StartupSteps standIns(bool signedIn, std::function<QCoro::Task<std::optional<UpdateInfo>>()> check) {
  auto nothing = []() -> QCoro::Task<void> { co_return; };
  StartupSteps s;
  s.loadDeviceIdentity = nothing;
  s.initApi = nothing;
  s.loadAppInfo = nothing;
  s.cleanupUpdates = nothing;
  s.recoverVpn = nothing;
  // Without a token the session has no email or password either, so the signed-out cases skip the
  // sign-in and go on to the update check.
  s.session = [signedIn] {
    StoredSession stored;
    if (signedIn) stored.token = QStringLiteral("t");
    stored.hasToken = signedIn;
    return stored;
  };
  // With no co_return or co_await this is an ordinary function, so it throws when it is called and
  // not when its task is awaited. The check in DecideTheFirstScreen is a real coroutine and throws
  // through its task instead.
  s.handshake = []() -> QCoro::Task<void> { throw AppException(QStringLiteral("no sign-in expected")); };
  s.login = [](QString, QString) -> QCoro::Task<void> {
    throw AppException(QStringLiteral("no sign-in expected"));
  };
  s.checkUpdate = std::move(check);
  return s;
}

TEST_P(StartupUpdates, DecideTheFirstScreen) {
  const UpdateCase& c = GetParam();
  VpnLog::resetForTests();
  auto check = [c]() -> QCoro::Task<std::optional<UpdateInfo>> {
    if (c.checkThrows) throw AppException(QStringLiteral("check broke"));
    co_return c.result;
  };
  const StartupResult result = test::await(runStartupSequence(standIns(c.signedIn, check)));
  EXPECT_EQ(result.hasToken, c.signedIn);
  EXPECT_EQ(result.mandatoryUpdate.has_value(), c.mandatory);
  EXPECT_EQ(result.optionalUpdate.has_value(), c.optional);
  // An update is reported as mandatory or as optional, never as both.
  EXPECT_FALSE(result.mandatoryUpdate && result.optionalUpdate);

  const VedovOziApp app(result.hasToken, result.mandatoryUpdate, result.optionalUpdate);
  EXPECT_EQ(app.firstScreen(), QString::fromLatin1(c.firstScreen));
  EXPECT_EQ(app.firstScreenUpdate().has_value(), c.firstScreenGetsUpdate);
  // The guard matters: both optionals are dereferenced below, and they hold a value only in these
  // cases.
  if (c.firstScreenGetsUpdate) {
    EXPECT_EQ(*app.firstScreenUpdate(), *c.result);
  }
}

const QString kUrl = QStringLiteral("http://127.0.0.1:1/update.zip");

// An update counts only if it is available and has an address. MandatoryWithoutUrl sets neither
// result and goes to /home, so it isn't turned into an optional one. NotAvailable ignores its
// mandatory flag. CheckFails still reaches /login, so a failing check does not stop the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupUpdates,
    ::testing::Values(
        UpdateCase{"NoneSignedIn", true, std::nullopt, false, false, false, "/home", false},
        UpdateCase{"NoneSignedOut", false, std::nullopt, false, false, false, "/login", false},
        UpdateCase{"MandatorySignedOut", false, update(true, true, kUrl), false, true, false, "/update",
                   true},
        UpdateCase{"MandatorySignedIn", true, update(true, true, kUrl), false, true, false, "/update", true},
        UpdateCase{"MandatoryWithoutUrl", true, update(true, true, QString()), false, false, false, "/home",
                   false},
        UpdateCase{"OptionalSignedIn", true, update(true, false, kUrl), false, false, true, "/home", true},
        UpdateCase{"OptionalSignedOut", false, update(true, false, kUrl), false, false, true, "/login",
                   false},
        UpdateCase{"OptionalWithoutUrl", true, update(true, false, QString()), false, false, false, "/home",
                   false},
        UpdateCase{"NotAvailable", true, update(false, true, kUrl), false, false, false, "/home", false},
        UpdateCase{"CheckFails", false, std::nullopt, true, false, false, "/login", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Order and failures of the steps. ----

TEST(StartupSequence, RunsTheStepsInOrder) {
  VpnLog::resetForTests();
  QStringList order;
  // Makes a step that only records its name. It keeps a reference to order, which outlives the run
  // because await() finishes within this test.
  auto step = [&order](const char* name) {
    return [&order, name]() -> QCoro::Task<void> {
      order << QString::fromLatin1(name);
      co_return;
    };
  };
  // The null check must be replaced before the run, as is done below, since calling an empty
  // std::function throws.
  StartupSteps s = standIns(false, nullptr);
  s.loadDeviceIdentity = step("identity");
  s.initApi = step("api");
  s.loadAppInfo = step("appinfo");
  s.cleanupUpdates = step("cleanup");
  s.recoverVpn = step("recover");
  // Holds an email, a password and the automatic login but no token, so the sequence goes through
  // handshake and login.
  s.session = [&order] {
    order << QStringLiteral("session");
    StoredSession stored;
    stored.email = QStringLiteral("a@b.c");
    stored.savedPassword = QStringLiteral("pw");
    stored.autoLogin = true;
    return stored;
  };
  s.handshake = step("handshake");
  // The strings are taken by value, so the coroutine owns them however long it runs.
  s.login = [&order](QString email, QString password) -> QCoro::Task<void> {
    order << QStringLiteral("login ") + email + QLatin1Char(' ') + password;
    co_return;
  };
  s.checkUpdate = [&order]() -> QCoro::Task<std::optional<UpdateInfo>> {
    order << QStringLiteral("update");
    co_return std::nullopt;
  };
  test::await(runStartupSequence(s));
  // The stored session is read for the sign-in and again, after it, for hasToken.
  EXPECT_EQ(order, (QStringList{"identity", "api", "appinfo", "cleanup", "recover", "session", "handshake",
                                "login a@b.c pw", "update", "session"}));

  // The log shows the same order.
  QStringList logged;
  // Collects markers in the order of the log lines, so a missing, repeated or misplaced step
  // changes the list.
  for (const QString& line : VpnLog::lines()) {
    for (const char* marker :
         {"start: device identity loaded", "start: api service initialised", "start: app info loaded",
          "start: update leftovers removed", "start: vpn crash recovery done", "auto-login: success",
          "start: first screen inputs"})
      if (line.contains(QLatin1String(marker))) logged << QString::fromLatin1(marker);
  }
  EXPECT_EQ(logged, (QStringList{"start: device identity loaded", "start: api service initialised",
                                 "start: app info loaded", "start: update leftovers removed",
                                 "start: vpn crash recovery done", "auto-login: success",
                                 "start: first screen inputs"}));
}

// The flag is shared by a step right after the failing one and by the update check near the end,
// so it shows whether the sequence went on.
TEST(StartupSequence, AServiceStepFailingStopsTheSequence) {
  bool later = false;
  StartupSteps s = standIns(false, [&later]() -> QCoro::Task<std::optional<UpdateInfo>> {
    later = true;
    co_return std::nullopt;
  });
  // This exception leaves the sequence, unlike a failed handshake, login or update check, which
  // still lead to a first screen.
  s.initApi = []() -> QCoro::Task<void> { throw CryptoException(QStringLiteral("bad key")); };
  s.loadAppInfo = [&later]() -> QCoro::Task<void> {
    later = true;
    co_return;
  };
  EXPECT_THROW(test::await(runStartupSequence(s)), CryptoException);
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace vedovozi
