// The API client against the real reference backend in this process (ephemeral port, temporary
// database), with faults injected inside the server where a reply has to be malformed on purpose.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/vpn_log.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "wire/crypto.h"

#include <vedovozi_build_config.h>

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpServer>

#include <functional>

namespace vedovozi {
namespace {

using test::BackendFixture;
using test::Fault;

// What an operation ended in, in a form a table can compare.
struct Outcome {
  std::string kind;  // "ok", "ApiException", "CryptoException", "TypeError", "NetworkError", ...
  std::string message;
  int status = 0;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.kind << "(" << o.status << "): " << o.message;
}

template <typename T>
Outcome outcome(QCoro::Task<T>&& task) {
  try {
    test::await(std::move(task));
    return {"ok", "", 0};
  } catch (const ApiException& e) {
    return {"ApiException", e.message().toStdString(), e.statusCode()};
  } catch (const CryptoException& e) {
    return {"CryptoException", e.message().toStdString(), 0};
  } catch (const TypeError& e) {
    return {"TypeError", e.message().toStdString(), 0};
  } catch (const NetworkError& e) {
    return {"NetworkError", e.message().toStdString(), 0};
  } catch (const std::exception& e) {
    return {"other", e.what(), 0};
  }
}

Fault plain(int status, std::string body, std::optional<std::string> contentType = std::nullopt) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

Fault sealed(std::string payload, int status = 200) {
  Fault f = plain(status, std::move(payload));
  f.sealBody = true;
  return f;
}

Fault withPrefix(Fault f, std::string prefix) {
  f.bodyPrefix = std::move(prefix);
  return f;
}

Json parsed(const std::string& text) {
  return text.empty() ? Json() : Json::parse(text);
}

// A loopback port that nothing listens on.
quint16 closedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  const quint16 port = s.serverPort();
  s.close();
  return port;
}

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceIdentity::resetForTests();
    const QString dir = test::freshDir(QStringLiteral("api"));
    prefsPath = dir + QStringLiteral("/prefs.ini");
    prefs = Preferences::openFile(prefsPath);
    protection = test::isolatedDataProtection(dir + QStringLiteral("/user-data.key"));
    session = std::make_shared<SessionStore>(prefs, protection);
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    test::await(api->init());
    test::await(api->setServerUrl(base()));
  }
  void TearDown() override { DeviceIdentity::resetForTests(); }

  QString base() const { return QString::fromStdString(backend.baseUrl()); }
  Json sentPayload(const std::string& path) const { return parsed(backend.lastRequestPayload(path)); }
  void loadIdentity() { test::await(DeviceIdentity::load(prefs, ProcessRunner::system())); }
  Json deviceFields() const {
    Json f = Json::object();
    f["device_id"] = DeviceIdentity::id().value_or(QStringLiteral("dedav-unknown")).toStdString();
    f["device_name"] = DeviceIdentity::name().value_or(QStringLiteral("windows")).toStdString();
    f["platform"] = "windows";
    return f;
  }
  // `payload` followed by the device fields, as the client sends them.
  Json withDevice(Json payload) const {
    const Json fields = deviceFields();
    for (auto it = fields.begin(); it != fields.end(); ++it) payload[it.key()] = it.value();
    return payload;
  }
  // A signed-in account with an active subscription and a registered device.
  void signInSubscribed() {
    backend.seedDemo();
    backend.createUser("ada@example.com", "secret pw", "Ada");
    backend.activateSubscription("ada@example.com", "standard", "monthly");
    loadIdentity();
    test::await(api->login(QStringLiteral("ada@example.com"), QStringLiteral("secret pw")));
  }

  BackendFixture backend;
  QString prefsPath;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<DataProtection> protection;
  std::shared_ptr<SessionStore> session;
  std::unique_ptr<ApiService> api;
};

// ---- Transport ----

TEST_F(ApiClientTest, HandshakeIsASealedSignedPostToTheApiPath) {
  ASSERT_EQ(outcome(api->handshake()).kind, "ok");
  EXPECT_EQ(backend.requestCount("/handshake"), 1);
  const auto headers = backend.lastRequestHeaders("/handshake");
  EXPECT_EQ(headers.at("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(headers.at("X-Dedav-Key-Id"), "tbueh-ezu-8");
  EXPECT_EQ(headers.at("X-Dedav-Client-Pub"), api->crypto().clientPubB64().toStdString());
  EXPECT_EQ(headers.count("Authorization"), 0u);  // not signed in yet
  EXPECT_EQ(sentPayload("/handshake"), Json::object());
  const Json envelope = Json::parse(backend.lastRequestBody("/handshake"));
  EXPECT_EQ(compactJson(envelope), backend.lastRequestBody("/handshake"));  // compact, v/iv/ct in order
}

TEST_F(ApiClientTest, BackendCallsGoDirectlyNeverThroughTheSystemProxy) {
  // While connected the machine's proxy is our own core; a dead node must not take the backend along.
  // Here the proxy is a closed port. Qt never proxies a loopback host, so the backend is addressed as
  // 0.0.0.0, which Linux connects to this machine's own listeners.
  test::await(api->setServerUrl(QStringLiteral("http://0.0.0.0:%1").arg(backend.port())));
  struct ProxyGuard {
    QNetworkProxy before = QNetworkProxy::applicationProxy();
    ~ProxyGuard() { QNetworkProxy::setApplicationProxy(before); }
  } guard;
  QNetworkProxy::setApplicationProxy(
      QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), closedPort()));
  signInSubscribed();
  const Outcome registered = outcome(api->registerDevice());
  const Outcome reported = outcome(api->reportUsage(1000, 2000));
  EXPECT_EQ(registered.kind, "ok") << registered;
  EXPECT_EQ(reported.kind, "ok") << reported;
  EXPECT_EQ(backend.accountUsage("ada@example.com").total(), 3000);
}

TEST_F(ApiClientTest, ApiBaseFallsBackToTheDevelopmentUrl) {
  const QString dev = QString::fromUtf8(build::kDevApiBase);
  session->serverUrl.reset();
  EXPECT_EQ(api->apiBase(), dev);
  session->serverUrl = QString();
  EXPECT_EQ(api->apiBase(), dev);
  session->serverUrl = QStringLiteral("http://10.0.0.1:9000/");
  EXPECT_EQ(api->apiBase(), QStringLiteral("http://10.0.0.1:9000/"));  // used as stored
}

TEST_F(ApiClientTest, RepliesAndWhatTheyEndIn) {
  struct Case {
    const char* name;
    Fault fault;
    Outcome expected;
  };
  const std::string cp1251Hello = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in windows-1251
  const std::vector<Case> cases = {
      {"plain error with message",
       plain(401, R"({"ok":false,"error":"expired","message":"Session expired"})"),
       {"ApiException", "Session expired", 401}},
      {"plain error without message", plain(403, R"({"ok":false})"), {"ApiException", "Request failed", 403}},
      {"plain error with null message",
       plain(400, R"({"ok":false,"message":null})"),
       {"ApiException", "Request failed", 400}},
      {"plain error under 200", plain(200, R"({"ok":false,"message":"No"})"), {"ApiException", "No", 200}},
      {"plain error after a blank",
       plain(401, R"( {"ok":false,"message":"x"})"),
       {"CryptoException", "unsupported envelope", 0}},
      {"plain error after a line break",
       plain(401, "\n{\"ok\":false,\"message\":\"x\"}"),
       {"CryptoException", "unsupported envelope", 0}},
      // A byte order mark is not JSON text, whether the envelope or a plain error follows it.
      {"plain error after a byte order mark",
       plain(401, "\xef\xbb\xbf{\"ok\":false,\"message\":\"x\"}"),
       {"NetworkError", "", 0}},
      {"sealed reply after a byte order mark", withPrefix(sealed(R"({"ok":true})"), "\xef\xbb\xbf"),
       {"NetworkError", "", 0}},
      {"plain error whose message is \"iv\"",
       plain(400, R"({"ok":false,"message":"iv"})"),
       {"CryptoException", "unsupported envelope", 0}},
      {"plain error with an \"iv\" member",
       plain(400, R"({"ok":false,"message":"m","iv":null})"),
       {"CryptoException", "unsupported envelope", 0}},
      // Quotes inside a JSON text are escaped, so this message does not hold the four characters.
      {"plain error with escaped quotes around iv",
       plain(400, R"({"ok":false,"message":"bad \"iv\""})"),
       {"ApiException", "bad \"iv\"", 400}},
      {"plain object that is not an error",
       plain(200, R"({"ok":true,"user":{}})"),
       {"CryptoException", "unsupported envelope", 0}},
      {"plain error with a numeric message", plain(400, R"({"ok":false,"message":5})"), {"TypeError", "", 0}},
      {"plain error with a numeric code",
       plain(400, R"({"ok":false,"error":7,"message":"m"})"),
       {"TypeError", "", 0}},
      {"HTML error page", plain(502, "<html>Bad gateway</html>", "text/html"), {"NetworkError", "", 0}},
      {"broken JSON", plain(500, "{\"ok\":false"), {"NetworkError", "", 0}},
      {"JSON array", plain(200, "[1,2]"), {"NetworkError", "", 0}},
      {"empty body", plain(200, ""), {"NetworkError", "", 0}},
      {"sealed refusal under 200",
       sealed(R"({"ok":false,"message":"Limit reached"})"),
       {"ApiException", "Limit reached", 200}},
      {"sealed payload without ok under 500",
       sealed(R"({"data":1})", 500),
       {"ApiException", "Request failed", 500}},
      {"sealed ok:true under 404",
       sealed(R"({"ok":true,"message":"gone"})", 404),
       {"ApiException", "gone", 404}},
      {"sealed array", sealed("[1]"), {"CryptoException", "payload is not a JSON object", 0}},
      {"sealed text that is not JSON", sealed("hello"), {"CryptoException", "decryption failed", 0}},
      {"sealed refusal with numeric message", sealed(R"({"ok":false,"message":[]})"), {"TypeError", "", 0}},
      {"named charset",
       plain(400, "{\"ok\":false,\"message\":\"" + cp1251Hello + "\"}",
             "application/json; charset=windows-1251"),
       {"ApiException", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", 400}},
      {"ISO-8859-1 charset",
       plain(400, "{\"ok\":false,\"message\":\"caf\xe9\"}", "application/json; charset=ISO-8859-1"),
       {"ApiException", "caf\xc3\xa9", 400}},
      {"no charset and not JSON: ISO-8859-1",
       plain(400, "{\"ok\":false,\"message\":\"\xc3\xa9\"}", "text/plain"),
       {"ApiException", "\xc3\x83\xc2\xa9", 400}},
      {"invalid UTF-8",
       plain(400, "{\"ok\":false,\"message\":\"" + cp1251Hello + "\"}"),
       {"NetworkError", "", 0}},
  };
  for (const auto& c : cases) {
    backend.injectFault("/handshake", c.fault);
    Outcome got = outcome(api->handshake());
    if (c.expected.kind == "TypeError" || c.expected.kind == "NetworkError") got.message.clear();
    EXPECT_EQ(got.kind, c.expected.kind) << c.name << ": " << got;
    EXPECT_EQ(got.message, c.expected.message) << c.name;
    EXPECT_EQ(got.status, c.expected.status) << c.name;
  }
  // The cases did not leave anything queued: the real backend answers again.
  EXPECT_EQ(outcome(api->handshake()).kind, "ok");
}

TEST_F(ApiClientTest, ARealReplyUnderAnErrorStatusIsARefusal) {
  Fault f;
  f.status = 503;  // the handler runs and seals {"ok":true}; only the status changes
  backend.injectFault("/handshake", f);
  const Outcome o = outcome(api->handshake());
  EXPECT_EQ(o.kind, "ApiException");
  EXPECT_EQ(o.message, "Request failed");
  EXPECT_EQ(o.status, 503);
}

TEST_F(ApiClientTest, ProtocolRefusalsOfTheRealBackendArePlainErrors) {
  // An unknown path is refused before any envelope is opened.
  const Outcome o = outcome(api->_call(QStringLiteral("/no/such/path"), Json::object()));
  EXPECT_EQ(o.kind, "ApiException");
  EXPECT_EQ(o.status, 404);
  EXPECT_FALSE(o.message.empty());
}

TEST_F(ApiClientTest, WrongServerKeyIsRefusedByTheBackend) {
  const auto other = wire::x25519Generate();
  ApiService wrong(std::make_shared<DedavCrypto>(QString::fromStdString(wire::base64Encode(other.publicKey))),
                   session);
  test::await(wrong.init());
  const Outcome o = outcome(wrong.handshake());
  EXPECT_EQ(o.kind, "ApiException") << o;
  EXPECT_EQ(o.status, 401);
  EXPECT_EQ(backend.requestCount("/handshake"), 1);
  EXPECT_EQ(backend.lastRequestPayload("/handshake"), "");  // the server could not open it
}

TEST_F(ApiClientTest, ASlowReplyIsWaitedForAndOtherCallsGoOnMeanwhile) {
  signInSubscribed();
  Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  backend.injectFault("/me", slow);

  std::optional<MeResult> me;
  std::optional<QList<PlanModel>> plans;
  QElapsedTimer clock;
  clock.start();
  // The coroutines take what they use as parameters, which live in their frames: the captures of a
  // lambda called as a temporary die before the coroutine first resumes.
  auto meTask = [](ApiService& a, std::optional<MeResult>& out) -> QCoro::Task<void> {
    out = co_await a.me();
  }(*api, me);
  auto plansTask = [](ApiService& a, std::optional<QList<PlanModel>>& out) -> QCoro::Task<void> {
    out = co_await a.plans();
  }(*api, plans);
  ASSERT_TRUE(test::waitUntil([&] { return plans.has_value(); }));
  EXPECT_FALSE(me.has_value());  // still waiting on the slow reply
  ASSERT_TRUE(test::waitUntil([&] { return me.has_value(); }, std::chrono::seconds(20)));
  EXPECT_GE(clock.elapsed(), 1400);
  EXPECT_EQ(me->user.email, QStringLiteral("ada@example.com"));
  EXPECT_EQ(plans->size(), 3);
}

TEST_F(ApiClientTest, NetworkFailureCarriesTheHttpClientsMessage) {
  session->serverUrl = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
  const Outcome o = outcome(api->handshake());
  EXPECT_EQ(o.kind, "NetworkError");
  EXPECT_NE(o.message.find("refused"), std::string::npos) << o.message;
}

TEST_F(ApiClientTest, DeviceFieldsBeforeAndAfterTheIdentityIsLoaded) {
  signInSubscribed();
  DeviceIdentity::resetForTests();
  test::await(api->servers());
  EXPECT_EQ(backend.lastRequestPayload("/servers"),
            R"({"device_id":"dedav-unknown","device_name":"windows","platform":"windows"})");

  loadIdentity();
  ASSERT_TRUE(DeviceIdentity::id());
  test::await(api->servers());
  const Json sent = sentPayload("/servers");
  EXPECT_EQ(sent["device_id"], DeviceIdentity::id()->toStdString());
  EXPECT_EQ(sent["device_name"], DeviceIdentity::name()->toStdString());
  EXPECT_EQ(sent["platform"], "windows");
}

// ---- Account and authentication ----

TEST_F(ApiClientTest, RegistrationEndToEndWithTheMailedCode) {
  loadIdentity();
  const RegisterStartResult start = test::await(api->registerStart(QStringLiteral("  New@Example.com \n")));
  EXPECT_EQ(backend.lastRequestPayload("/auth/register/start"), R"({"email":"New@Example.com"})");
  EXPECT_FALSE(start.email.isEmpty());
  EXPECT_GT(start.expiresInMin, 0);
  EXPECT_TRUE(start.sent);

  const auto code = backend.latestCode("new@example.com");
  ASSERT_TRUE(code);
  const QString regToken =
      test::await(api->registerVerify(QStringLiteral(" New@Example.com "), QString::fromStdString(*code)));
  EXPECT_FALSE(regToken.isEmpty());

  const LoginResult r =
      test::await(api->registerComplete(regToken, QStringLiteral(" New@Example.com "),
                                        QStringLiteral("  Ada Lovelace "), QStringLiteral(" pass word ")));
  Json expected = Json::object();
  expected["reg_token"] = regToken.toStdString();
  expected["email"] = "New@Example.com";
  expected["full_name"] = "Ada Lovelace";
  expected["password"] = " pass word ";
  expected = withDevice(expected);
  EXPECT_EQ(backend.lastRequestPayload("/auth/register/complete"), compactJson(expected));

  EXPECT_FALSE(r.token.isEmpty());
  EXPECT_EQ(session->token, r.token);                            // stored before the call returned
  EXPECT_EQ(session->email, QStringLiteral("New@Example.com"));  // trimmed
  EXPECT_EQ(r.user.fullName, QStringLiteral("Ada Lovelace"));
  EXPECT_FALSE(r.subscription);

  // The token is what the next calls carry, and a fresh store reads it back from disk.
  const MeResult me = test::await(api->me());
  EXPECT_EQ(me.user.fullName, QStringLiteral("Ada Lovelace"));
  EXPECT_EQ(backend.lastRequestHeaders("/me").at("Authorization"), "Bearer " + r.token.toStdString());
  SessionStore reloaded(Preferences::openFile(prefsPath), protection);
  test::await(reloaded.load());
  EXPECT_EQ(reloaded.token, r.token);

  // The password is sent exactly as typed: without its blanks it is another password.
  EXPECT_EQ(outcome(api->login(QStringLiteral("new@example.com"), QStringLiteral("pass word"))).status, 401);
  EXPECT_EQ(outcome(api->login(QStringLiteral("new@example.com"), QStringLiteral(" pass word "))).kind, "ok");
}

TEST_F(ApiClientTest, ASignInThatCannotBeStoredIsLoggedWithoutItsSecrets) {
  struct NoProtection : DataProtection {
    QByteArray protect(const QByteArray&) override {
      throw AppException(QStringLiteral("no key for this user"));
    }
    std::optional<QByteArray> unprotect(const QByteArray&) override { return std::nullopt; }
  };
  const std::string password = "pw-SECRET-4711";
  backend.createUser("ada@example.com", password, "Ada");
  auto unstorable = std::make_shared<SessionStore>(prefs, std::make_shared<NoProtection>());
  ApiService other(std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())),
                   unstorable);
  test::await(other.init());
  unstorable->serverUrl = base();
  VpnLog::resetForTests();

  const LoginResult r =
      test::await(other.login(QStringLiteral("ada@example.com"), QString::fromStdString(password)));
  EXPECT_EQ(unstorable->token, r.token) << "the session is in use although it could not be stored";
  EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_token")));
  EXPECT_EQ(outcome(other.login(QStringLiteral("ada@example.com"), QStringLiteral("pw-SECRET-wrong"))).status,
            401);
  EXPECT_EQ(outcome(other.logout()).kind, "ok");

  const QString log = VpnLog::lines().join(QLatin1Char('\n'));
  EXPECT_TRUE(log.contains(QStringLiteral("session: saving the sign-in failed"))) << log.toStdString();
  EXPECT_FALSE(log.contains(r.token)) << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("SECRET"))) << log.toStdString();
}

TEST_F(ApiClientTest, WrongCodeAndWrongPasswordAreRefusals) {
  test::await(api->registerStart(QStringLiteral("bob@example.com")));
  const Outcome code =
      outcome(api->registerVerify(QStringLiteral("bob@example.com"), QStringLiteral("000000")));
  // (The mailed code is random; the chance that it is 000000 is one in a million.)
  EXPECT_EQ(code.kind, "ApiException");
  EXPECT_EQ(code.status, 400);

  backend.createUser("ada@example.com", "right-password", "Ada");
  const Outcome pw = outcome(api->login(QStringLiteral("ada@example.com"), QStringLiteral("wrong")));
  EXPECT_EQ(pw.kind, "ApiException");
  EXPECT_EQ(pw.status, 401);
  EXPECT_FALSE(pw.message.empty());
  EXPECT_FALSE(session->hasToken());
}

TEST_F(ApiClientTest, LoginWithoutExpiryKeepsTheStoredExpiry) {
  backend.createUser("ada@example.com", "password1", "Ada");
  const LoginResult first =
      test::await(api->login(QStringLiteral(" ada@example.com "), QStringLiteral("password1")));
  EXPECT_FALSE(first.expiresAt.isEmpty());
  const auto storedExpiry = Preferences::openFile(prefsPath)->getString(QStringLiteral("dedav_expires"));
  ASSERT_EQ(storedExpiry, first.expiresAt);
  EXPECT_EQ(backend.lastRequestPayload("/auth/login").substr(0, 50),
            R"({"email":"ada@example.com","password":"password1",)");

  backend.injectFault("/auth/login",
                      sealed(R"({"ok":true,"token":"second","user":{"id":"u"},"subscription":null})"));
  const LoginResult second =
      test::await(api->login(QStringLiteral("ada@example.com"), QStringLiteral("password1")));
  EXPECT_EQ(second.token, QStringLiteral("second"));
  EXPECT_EQ(second.expiresAt, QString());
  EXPECT_FALSE(second.subscription);
  EXPECT_EQ(session->token, QStringLiteral("second"));
  EXPECT_EQ(Preferences::openFile(prefsPath)->getString(QStringLiteral("dedav_expires")), storedExpiry);
}

TEST_F(ApiClientTest, MalformedSignInReplies) {
  struct Case {
    const char* name;
    const char* payload;
    bool tokenStored;
  };
  const Case cases[] = {
      {"token missing", R"({"ok":true,"user":{"id":"u"}})", false},
      {"token a number", R"({"ok":true,"token":5,"user":{"id":"u"}})", false},
      {"expiry a number", R"({"ok":true,"token":"t","expires_at":5,"user":{"id":"u"}})", false},
      // The token is checked first and already on its way to the store when "user" turns out missing.
      {"user missing", R"({"ok":true,"token":"t"})", true},
      {"subscription an array", R"({"ok":true,"token":"t","user":{"id":"u"},"subscription":[]})", true},
  };
  for (const auto& c : cases) {
    test::await(session->clear());
    backend.injectFault("/auth/login", sealed(c.payload));
    const Outcome o = outcome(api->login(QStringLiteral("a@b.c"), QStringLiteral("x")));
    EXPECT_EQ(o.kind, "TypeError") << c.name << ": " << o;
    EXPECT_EQ(session->hasToken(), c.tokenStored) << c.name;
  }
}

TEST_F(ApiClientTest, AccountOverviewDefaultsAndTypes) {
  signInSubscribed();
  const MeResult me = test::await(api->me());
  EXPECT_EQ(me.user.email, QStringLiteral("ada@example.com"));
  ASSERT_TRUE(me.sub);
  EXPECT_EQ(me.sub->period, QStringLiteral("monthly"));
  EXPECT_EQ(me.sub->periodLabel(), QStringLiteral("Monthly"));
  EXPECT_TRUE(me.dataUsage.is_object());

  for (const char* reply : {R"({"ok":true,"user":{"id":"u"}})",
                            R"({"ok":true,"user":{"id":"u"},"subscription":null,"pending_subscription":null,
                                "devices_used":null,"stripe_enabled":null,"data_usage":null})"}) {
    backend.injectFault("/me", sealed(reply));
    const MeResult m = test::await(api->me());
    EXPECT_FALSE(m.sub);
    EXPECT_FALSE(m.pending);
    EXPECT_EQ(m.devicesUsed, 0);
    EXPECT_FALSE(m.stripeEnabled);
    EXPECT_EQ(m.dataUsage, Json::object());
  }
  backend.injectFault("/me", sealed(R"({"user":{"id":"u"},"data_usage":{"used_bytes":5,"x":[1]},
                                        "pending_subscription":{"id":"p","period":"yearly"}})"));
  const MeResult passed = test::await(api->me());
  EXPECT_EQ(compactJson(passed.dataUsage), R"({"used_bytes":5,"x":[1]})");
  ASSERT_TRUE(passed.pending);
  EXPECT_EQ(passed.pending->periodLabel(), QStringLiteral("Year"));

  for (const char* reply :
       {R"({"user":{"id":"u"},"devices_used":2.0})", R"({"user":{"id":"u"},"data_usage":[]})",
        R"({"devices_used":1})", R"({"user":{"id":"u"},"stripe_enabled":"yes"})"}) {
    backend.injectFault("/me", sealed(reply));
    EXPECT_EQ(outcome(api->me()).kind, "TypeError") << reply;
  }
}

TEST_F(ApiClientTest, DevicesListAndRevoke) {
  signInSubscribed();
  test::await(api->registerDevice());
  QList<DeviceModel> list = test::await(api->devices());
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].deviceId, *DeviceIdentity::id());
  EXPECT_TRUE(list[0].isActive);

  test::await(api->revokeDevice(list[0]));
  EXPECT_EQ(backend.lastRequestPayload("/devices/revoke"),
            R"({"device_id":")" + list[0].deviceId.toStdString() + "\"}");
  // Revoking this very device ended its session; signed in again, it is listed as revoked.
  const Outcome afterRevoke = outcome(api->devices());
  EXPECT_EQ(afterRevoke.kind, "ApiException") << afterRevoke;
  EXPECT_EQ(afterRevoke.status, 401);
  test::await(api->login(QStringLiteral("ada@example.com"), QStringLiteral("secret pw")));
  list = test::await(api->devices());
  ASSERT_EQ(list.size(), 1);
  EXPECT_FALSE(list[0].isActive);

  backend.injectFault("/devices/list", sealed(R"({"devices":[{"id":"1"},"not an object"]})"));
  EXPECT_EQ(outcome(api->devices()).kind, "TypeError");
  backend.injectFault("/devices/list", sealed(R"({"ok":true})"));
  EXPECT_EQ(outcome(api->devices()).kind, "TypeError");
}

TEST_F(ApiClientTest, RegisterStartDefaults) {
  struct Case {
    const char* reply;
    qint64 expiresInMin;
    bool sent;
  };
  const Case cases[] = {
      {R"({"ok":true,"email":"a@b.c"})", 10, true},
      {R"({"email":"a@b.c","expires_in":null,"sent":null})", 10, true},
      {R"({"email":"a@b.c","expires_in":15,"sent":false})", 15, false},
  };
  for (const auto& c : cases) {
    backend.injectFault("/auth/register/start", sealed(c.reply));
    const RegisterStartResult r = test::await(api->registerStart(QStringLiteral("a@b.c")));
    EXPECT_EQ(r.email, QStringLiteral("a@b.c")) << c.reply;
    EXPECT_EQ(r.expiresInMin, c.expiresInMin) << c.reply;
    EXPECT_EQ(r.sent, c.sent) << c.reply;
  }
}

// A reply member of the wrong type, or a missing required one, fails the whole operation with a
// type error, on every endpoint that reads its reply.
TEST_F(ApiClientTest, MalformedRepliesFailTheWholeOperation) {
  ServerModel server;
  server.id = QStringLiteral("s");
  server.name = QStringLiteral("S");
  using Op = std::function<QCoro::Task<void>()>;
  auto run = [](auto make) -> Op { return [make]() -> QCoro::Task<void> { co_await make(); }; };
  const Op registerStart = run([&] { return api->registerStart(QStringLiteral("a@b.c")); });
  const Op registerVerify =
      run([&] { return api->registerVerify(QStringLiteral("a@b.c"), QStringLiteral("123456")); });
  const Op me = run([&] { return api->me(); });
  const Op servers = run([&] { return api->servers(); });
  const Op nodes = run([&] { return api->serverNodes(server); });
  const Op config = run([&] { return api->serverConfig(server); });
  const Op plans = run([&] { return api->plans(); });
  const Op subscribe = run([&] { return api->subscribe(QStringLiteral("p"), QStringLiteral("monthly")); });
  const Op checkout = run([&] { return api->checkout(QStringLiteral("s")); });
  struct Case {
    const char* path;
    Op op;
    const char* reply;
  };
  const Case cases[] = {
      {"/auth/register/start", registerStart, R"({"ok":true})"},
      {"/auth/register/start", registerStart, R"({"email":5})"},
      {"/auth/register/start", registerStart, R"({"email":"a","expires_in":10.0})"},
      {"/auth/register/start", registerStart, R"({"email":"a","expires_in":"10"})"},
      {"/auth/register/start", registerStart, R"({"email":"a","sent":"yes"})"},
      {"/auth/register/verify", registerVerify, R"({"ok":true})"},
      {"/auth/register/verify", registerVerify, R"({"reg_token":null})"},
      {"/auth/register/verify", registerVerify, R"({"reg_token":123456})"},
      {"/me", me, R"({"user":{}})"},
      {"/me", me, R"({"user":{"id":"u","created_at":1}})"},
      {"/me", me, R"({"user":{"id":"u"},"subscription":{"id":"s","status":1}})"},
      {"/me", me, R"({"user":{"id":"u"},"pending_subscription":[]})"},
      {"/me", me, R"({"user":{"id":"u"},"pending_subscription":{"id":"p","data_limit_gb":5.0}})"},
      {"/servers", servers, R"({"servers":null})"},
      {"/servers", servers, R"({"servers":[{"id":"a","name":"A","source_url":false}]})"},
      {"/servers/nodes", nodes, R"({"ok":true})"},
      {"/servers/nodes", nodes, R"({"nodes":{}})"},
      {"/servers/nodes", nodes, R"({"nodes":[{},"x"]})"},
      {"/servers/nodes", nodes, R"({"nodes":[{"outbound":[]}]})"},
      {"/servers/config", config, R"({"type":5})"},
      {"/servers/config", config, R"({"config":5})"},
      {"/servers/config", config, R"({"config":"c","filename":7})"},
      {"/servers/config", config, R"({"config":"c","speed_mbps":"100"})"},
      {"/servers/config", config, R"({"type":"subscription","plan":1})"},
      {"/servers/config", config, R"({"type":"subscription","speed_mbps":100.0})"},
      {"/plans", plans, R"({"ok":true})"},
      {"/plans", plans, R"({"plans":[{"id":"p","name":"P","discount_percent":{"yearly":"10"}}]})"},
      {"/subscription/subscribe", subscribe, R"({"ok":true})"},
      {"/subscription/subscribe", subscribe, R"({"subscription":null})"},
      {"/subscription/subscribe", subscribe, R"({"subscription":{"plan_name":"P"}})"},
      {"/subscription/checkout", checkout, R"({"payment_id":"1","amount":4})"},
      {"/subscription/checkout", checkout, R"({"checkout_url":"u","payment_id":1,"amount":4})"},
      {"/subscription/checkout", checkout, R"({"checkout_url":"u","payment_id":"1"})"},
      {"/subscription/checkout", checkout, R"({"checkout_url":"u","payment_id":"1","amount":true})"},
      {"/subscription/checkout", checkout,
       R"({"checkout_url":"u","payment_id":"1","amount":4,"currency":978})"},
  };
  for (const auto& c : cases) {
    backend.injectFault(c.path, sealed(c.reply));
    EXPECT_EQ(outcome(c.op()).kind, "TypeError") << c.path << " " << c.reply;
  }
}

TEST_F(ApiClientTest, ForgotTrimsTheAddressAndIgnoresTheReply) {
  backend.createUser("ada@example.com", "password1", "Ada");
  test::await(api->forgot(QStringLiteral("\tada@example.com  ")));
  EXPECT_EQ(backend.lastRequestPayload("/auth/forgot"), R"({"email":"ada@example.com"})");
  EXPECT_TRUE(backend.latestResetLink("ada@example.com"));
  backend.injectFault("/auth/forgot", sealed(R"({"ok":true,"anything":[1]})"));
  EXPECT_EQ(outcome(api->forgot(QStringLiteral("x@y.z"))).kind, "ok");
}

TEST_F(ApiClientTest, LogoutAlwaysSignsOutLocally) {
  backend.createUser("ada@example.com", "password1", "Ada");
  auto signIn = [&] {
    test::await(api->login(QStringLiteral("ada@example.com"), QStringLiteral("password1")));
    ASSERT_TRUE(session->hasToken());
  };
  auto storedToken = [&] {
    SessionStore fresh(Preferences::openFile(prefsPath), protection);
    test::await(fresh.load());
    return fresh.token;
  };

  // Accepted: the backend forgets the token as well.
  signIn();
  const QString token = *session->token;
  EXPECT_EQ(outcome(api->logout()).kind, "ok");
  EXPECT_FALSE(session->hasToken());
  EXPECT_FALSE(storedToken());
  EXPECT_EQ(backend.lastRequestHeaders("/auth/logout").at("Authorization"), "Bearer " + token.toStdString());
  session->token = token;
  EXPECT_EQ(outcome(api->me()).status, 401);
  session->token.reset();

  // Already expired on the server: completes normally.
  signIn();
  backend.injectFault("/auth/logout",
                      plain(401, R"({"ok":false,"error":"unauthorized","message":"Expired"})"));
  EXPECT_EQ(outcome(api->logout()).kind, "ok");
  EXPECT_FALSE(session->hasToken());
  EXPECT_FALSE(storedToken());

  // Any other refusal is passed on, after the session is gone.
  signIn();
  backend.injectFault("/auth/logout", sealed(R"({"ok":false,"message":"Busy"})", 500));
  const Outcome refused = outcome(api->logout());
  EXPECT_EQ(refused.kind, "ApiException");
  EXPECT_EQ(refused.status, 500);
  EXPECT_FALSE(session->hasToken());

  // The backend cannot be reached: fails, and the client is signed out all the same.
  signIn();
  session->serverUrl = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
  EXPECT_EQ(outcome(api->logout()).kind, "NetworkError");
  EXPECT_FALSE(session->hasToken());
  EXPECT_FALSE(storedToken());
}

// ---- Catalogue, commerce and usage ----

TEST_F(ApiClientTest, ServersFromTheCatalogue) {
  signInSubscribed();
  const QList<ServerModel> servers = test::await(api->servers());
  ASSERT_EQ(servers.size(), 2);
  EXPECT_EQ(servers[1].id, QStringLiteral("demo-wg"));
  EXPECT_FALSE(servers[1].isSubscription());
  EXPECT_EQ(servers[1].flag(), QString::fromStdU32String(U"\U0001F1E9\U0001F1EA"));  // "de"
  EXPECT_TRUE(servers[0].isSubscription());
  EXPECT_EQ(servers[0].flag(), QString::fromStdU32String(U"\U0001F517"));

  backend.injectFault("/servers", sealed(R"({"servers":[{"id":"a","name":"A"},
      {"id":"b","name":"B","country_code":"","type":"subscription"}]})"));
  const QList<ServerModel> faked = test::await(api->servers());
  ASSERT_EQ(faked.size(), 2);
  EXPECT_EQ(faked[0].type, QStringLiteral("wireguard"));
  EXPECT_EQ(faked[0].flag(), QString::fromStdU32String(U"\U0001F30D"));
  EXPECT_EQ(faked[1].flag(), QString::fromStdU32String(U"\U0001F517"));

  // One bad element fails the whole list.
  for (const char* reply :
       {R"({"servers":[{"id":"a","name":"A"},{"id":"b"}]})", R"({"servers":[{"id":"a","name":"A"},7]})",
        R"({"servers":{"id":"a"}})", R"({"servers":[{"id":"a","name":"A","port":443.0}]})"}) {
    backend.injectFault("/servers", sealed(reply));
    EXPECT_EQ(outcome(api->servers()).kind, "TypeError") << reply;
  }
}

TEST_F(ApiClientTest, NodesOfASubscriptionServer) {
  signInSubscribed();
  ServerModel sub;
  sub.id = QStringLiteral("demo-sub");
  sub.name = QStringLiteral("Local demo nodes");
  sub.type = QStringLiteral("subscription");
  const QList<VpnNode> nodes = test::await(api->serverNodes(sub));
  Json expected = Json::object();
  expected["server_id"] = "demo-sub";
  expected = withDevice(expected);
  EXPECT_EQ(backend.lastRequestPayload("/servers/nodes"), compactJson(expected));
  ASSERT_EQ(nodes.size(), 2);
  EXPECT_EQ(nodes[0].protocolLabel(), QStringLiteral("SS"));
  EXPECT_EQ(nodes[1].protocolLabel(), QStringLiteral("VMess"));
  EXPECT_EQ(nodes[0].outbound.value("protocol", ""), "shadowsocks");

  backend.injectFault("/servers/nodes",
                      sealed(R"({"nodes":[{"name":"X","protocol":"hysteria2","outbound":null},{}]})"));
  const QList<VpnNode> faked = test::await(api->serverNodes(sub));
  ASSERT_EQ(faked.size(), 2);
  EXPECT_EQ(faked[0].outbound, Json::object());
  EXPECT_EQ(faked[0].protocolLabel(), QStringLiteral("HYSTERIA2"));
  EXPECT_EQ(faked[1].name, QString());
}

TEST_F(ApiClientTest, ServerConfigBothBranches) {
  signInSubscribed();
  const QList<ServerModel> servers = test::await(api->servers());
  ASSERT_EQ(servers.size(), 2);

  const ConfigResult wg = test::await(api->serverConfig(servers[1]));
  EXPECT_TRUE(wg.config.startsWith(QStringLiteral("[Interface]"))) << wg.config.toStdString();
  EXPECT_FALSE(wg.filename.isEmpty());
  EXPECT_EQ(wg.server.id, servers[1].id);

  const ConfigResult sub = test::await(api->serverConfig(servers[0]));
  EXPECT_EQ(sub.config, QString());
  EXPECT_EQ(sub.filename, QStringLiteral("VedovOZI_Local demo nodes"));
  EXPECT_EQ(sub.speedMbps, 100);  // the active plan's speed

  ServerModel frankfurt;
  frankfurt.id = QStringLiteral("x");
  frankfurt.name = QStringLiteral("Frankfurt");
  backend.injectFault("/servers/config", sealed(R"({"type":"subscription","speed_mbps":null,"plan":null})"));
  const ConfigResult s = test::await(api->serverConfig(frankfurt));
  EXPECT_EQ(s.filename, QStringLiteral("VedovOZI_Frankfurt"));
  EXPECT_EQ(s.config, QString());
  EXPECT_FALSE(s.speedMbps);

  backend.injectFault("/servers/config", sealed(R"({"config":"[Interface]\n","speed_mbps":50})"));
  const ConfigResult w = test::await(api->serverConfig(frankfurt));
  EXPECT_EQ(w.filename, QStringLiteral("VedovOZI.conf"));
  EXPECT_EQ(w.config, QStringLiteral("[Interface]\n"));
  EXPECT_EQ(w.speedMbps, 50);

  for (const char* reply : {R"({"type":"wireguard"})", R"({"config":"c","plan":5})",
                            R"({"type":"subscription","speed_mbps":1.5})"}) {
    backend.injectFault("/servers/config", sealed(reply));
    EXPECT_EQ(outcome(api->serverConfig(frankfurt)).kind, "TypeError") << reply;
  }
}

TEST_F(ApiClientTest, PlansSubscribeAndCheckout) {
  backend.seedDemo();
  backend.setStripeEnabled(true);
  backend.createUser("ada@example.com", "password1", "Ada");
  test::await(api->login(QStringLiteral("ada@example.com"), QStringLiteral("password1")));

  const QList<PlanModel> plans = test::await(api->plans());
  ASSERT_EQ(plans.size(), 3);
  EXPECT_EQ(plans[0].id, QStringLiteral("basic"));
  EXPECT_DOUBLE_EQ(plans[0].prices.value(QStringLiteral("monthly")), 3.99);
  EXPECT_TRUE(plans[0].hasDiscount(QStringLiteral("yearly")));
  EXPECT_FALSE(plans[0].hasDiscount(QStringLiteral("monthly")));
  EXPECT_EQ(plans[2].speedLabel(), QStringLiteral("Unlimited speed"));
  EXPECT_EQ(plans[2].dataLabel(), QStringLiteral("Unlimited data"));

  const SubscriptionInfo pending =
      test::await(api->subscribe(QStringLiteral("basic"), QStringLiteral("yearly")));
  EXPECT_EQ(backend.lastRequestPayload("/subscription/subscribe"),
            R"({"plan_id":"basic","period":"yearly"})");
  EXPECT_EQ(pending.period, QStringLiteral("yearly"));
  const CheckoutResult pay = test::await(api->checkout(pending.id));
  EXPECT_TRUE(pay.url.startsWith(base() + QStringLiteral("/pay/"))) << pay.url.toStdString();
  EXPECT_FALSE(pay.paymentId.isEmpty());
  EXPECT_GT(pay.amount, 0.0);
  EXPECT_EQ(pay.currency, QStringLiteral("EUR"));

  backend.injectFault("/subscription/checkout",
                      sealed(R"({"checkout_url":"http://x/pay/1","payment_id":"1","amount":4})"));
  const CheckoutResult four = test::await(api->checkout(QStringLiteral("s")));
  EXPECT_DOUBLE_EQ(four.amount, 4.0);
  EXPECT_EQ(four.currency, QStringLiteral("EUR"));
  EXPECT_EQ(four.url, QStringLiteral("http://x/pay/1"));

  backend.injectFault("/subscription/checkout",
                      sealed(R"({"checkout_url":"u","payment_id":"1","amount":"4"})"));
  EXPECT_EQ(outcome(api->checkout(QStringLiteral("s"))).kind, "TypeError");
  backend.injectFault("/plans",
                      sealed(R"({"plans":[{"id":"p","name":"P","prices":{"monthly":5}},{"id":"q"}]})"));
  EXPECT_EQ(outcome(api->plans()).kind, "TypeError");
}

TEST_F(ApiClientTest, RegisterDeviceRefusedWithoutSubscription) {
  backend.createUser("ada@example.com", "password1", "Ada");
  test::await(api->login(QStringLiteral("ada@example.com"), QStringLiteral("password1")));
  const Outcome o = outcome(api->registerDevice());
  EXPECT_EQ(o.kind, "ApiException");
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(backend.lastRequestPayload("/devices/register"), compactJson(deviceFields()));
}

TEST_F(ApiClientTest, UsageReportsOnlyWhatThereIs) {
  signInSubscribed();
  test::await(api->registerDevice());
  for (auto [up, down] : {std::pair<qint64, qint64>{0, 0}, {-5, 0}, {0, -1}}) {
    test::await(api->reportUsage(up, down));
    EXPECT_EQ(backend.requestCount("/usage/report"), 0) << up << "," << down;
  }
  test::await(api->reportUsage(0, 1));
  EXPECT_EQ(backend.requestCount("/usage/report"), 1);
  Json expected = Json::object();
  expected["bytes_up"] = 0;
  expected["bytes_down"] = 1;
  expected = withDevice(expected);
  EXPECT_EQ(backend.lastRequestPayload("/usage/report"), compactJson(expected));

  test::await(api->reportUsage(5000000000LL, 7));
  const test::Usage total = backend.accountUsage("ada@example.com");
  EXPECT_EQ(total.up, 5000000000LL);
  EXPECT_EQ(total.down, 8);

  backend.injectFault("/usage/report", plain(503, R"({"ok":false,"message":"Later"})"));
  const Outcome failed = outcome(api->reportUsage(1, 1));
  EXPECT_EQ(failed.kind, "ApiException");
  EXPECT_EQ(failed.status, 503);
}

}  // namespace
}  // namespace vedovozi
