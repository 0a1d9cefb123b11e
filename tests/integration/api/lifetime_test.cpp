// The API client when the application object is not there: replaced while a request is in flight,
// not made yet, or already gone when the process ends. This program has its own main, because each
// test makes and destroys its own application object.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/session.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <QCoreApplication>

#include <memory>

namespace vedovozi {
namespace {

int gArgc = 0;
char** gArgv = nullptr;

std::unique_ptr<QCoreApplication> makeApp() {
  return std::make_unique<QCoreApplication>(gArgc, gArgv);
}

// What became of a call that was started and not waited for. Shared with the call's coroutine, which
// may still run after the test has stopped looking.
struct Probe {
  bool finished = false;
  std::optional<std::string> error;
};

std::shared_ptr<Probe> start(QCoro::Task<void>&& task) {
  auto probe = std::make_shared<Probe>();
  [](QCoro::Task<void> t, std::shared_ptr<Probe> p) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (const std::exception& e) {
      p->error = errorText(e).toStdString();
    }
    p->finished = true;
  }(std::move(task), probe);
  return probe;
}

class ApiLifetimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<ApiService> makeService() {
    const QString dir = test::freshDir(QStringLiteral("lifetime"));
    auto session =
        std::make_shared<SessionStore>(Preferences::openFile(dir + QStringLiteral("/prefs.ini")),
                                       test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    auto api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    api->crypto().init();
    session->serverUrl = QString::fromStdString(backend.baseUrl());
    return api;
  }

  test::BackendFixture backend;
};

TEST_F(ApiLifetimeTest, RequestInFlightWhenTheApplicationGoesAway) {
  auto app = makeApp();
  auto api = makeService();
  ASSERT_NO_THROW(test::await(api->handshake()));

  test::Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  backend.injectFault("/handshake", slow);
  const auto inFlight = start(api->handshake());
  test::waitUntil([&] { return backend.requestCount("/handshake") == 2; });
  EXPECT_FALSE(inFlight->finished);
  app.reset();  // takes the HTTP client and its unfinished reply with it
  // The waiting call ends there with an error instead of staying suspended for good.
  EXPECT_TRUE(inFlight->finished);
  ASSERT_TRUE(inFlight->error);
  EXPECT_NE(inFlight->error->find("closing"), std::string::npos) << *inFlight->error;

  // The next application object gets a working client of its own.
  app = makeApp();
  EXPECT_NO_THROW(test::await(api->handshake()));
  EXPECT_EQ(backend.requestCount("/handshake"), 3);
  api.reset();
  app.reset();
}

TEST_F(ApiLifetimeTest, WithoutAnApplicationACallFailsAtOnce) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  auto api = makeService();
  const auto call = start(api->handshake());
  EXPECT_TRUE(call->finished);
  ASSERT_TRUE(call->error);
  EXPECT_NE(call->error->find("application"), std::string::npos) << *call->error;
  EXPECT_EQ(backend.requestCount("/handshake"), 0);
}

TEST_F(ApiLifetimeTest, ServiceOutlivesTheApplication) {
  // As the process-wide service does: it is destroyed after main returns, long after the
  // application object, and a tear-down step may still call it in between.
  auto app = makeApp();
  auto api = makeService();
  ASSERT_NO_THROW(test::await(api->handshake()));
  app.reset();

  const auto late = start(api->handshake());
  EXPECT_TRUE(late->finished);
  EXPECT_TRUE(late->error);
  EXPECT_EQ(backend.requestCount("/handshake"), 1);
  api.reset();
}

}  // namespace
}  // namespace vedovozi

int main(int argc, char** argv) {
  vedovozi::test::isolateProcess();
  ::testing::InitGoogleTest(&argc, argv);
  vedovozi::gArgc = argc;
  vedovozi::gArgv = argv;
  return RUN_ALL_TESTS();
}
