// Usage while the backend is down: every byte the core counted reaches the reference backend once,
// however many reports failed in between.
#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_protection.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

// The engine's backend calls, made by a real ApiService signed in to the reference backend; counts
// how each report ended.
class CountingApiBackend : public VpnBackend {
 public:
  explicit CountingApiBackend(ApiService& api) : _api(api) {}
  QCoro::Task<void> registerDevice() override { co_await _api.registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override {
    try {
      co_await _api.reportUsage(up, down);
    } catch (...) {
      ++failed;
      throw;
    }
    ++succeeded;
  }
  int failed = 0;
  int succeeded = 0;

 private:
  ApiService& _api;
};

// restart: the bytes still owed when the backend comes back belong to a client that has been
// restarted since (a new engine on the same preferences) rather than to the same engine.
class VpnUsageTest : public ::testing::TestWithParam<bool> {};

TEST_P(VpnUsageTest, ReportsFailingWhileTheBackendIsDownLoseAndDoubleNothing) {
  const bool restart = GetParam();
  VpnLog::resetForTests();
  DeviceIdentity::resetForTests();
  const QByteArray user = userRegistry(UserProxy::enabledCorp);
  setRegistry(user);

  test::BackendFixture backend;
  backend.seedDemo();
  backend.createUser("ada@example.com", "secret pw", "Ada");
  backend.activateSubscription("ada@example.com", "standard", "monthly");
  const QString backendUrl = QString::fromStdString(backend.baseUrl());
  const QString downUrl = QStringLiteral("http://") + closedHostPort();

  const QString dir = test::freshDir(QStringLiteral("usage"));
  auto prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
  auto session = std::make_shared<SessionStore>(
      prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
  ApiService api(std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())),
                 session);
  test::await(api.init());
  test::await(api.setServerUrl(backendUrl));
  test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
  test::await(api.login(QStringLiteral("ada@example.com"), QStringLiteral("secret pw")));
  const std::string deviceId = DeviceIdentity::id().value_or(QString()).toStdString();

  auto reports = std::make_shared<CountingApiBackend>(api);
  Rig rig = makeRig();
  rig.options.backend = reports;
  rig.options.usageInterval = 400ms;

  // What the core counts: its starting values, and more after the first statistics call. The api
  // inbound's own bytes are not the user's; the self-check's request is answered by the core itself.
  constexpr qint64 kUp = 1'000'003 + 4'321;
  constexpr qint64 kDown = 7'000'001 + 98'765;
  auto service = std::make_unique<VpnService>(rig.options);
  {
    CoreEnv core(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_STATS"),
                   QStringLiteral("inbound>>>socks-in>>>traffic>>>uplink=1000003;"
                                  "inbound>>>http-in>>>traffic>>>downlink=7000001;"
                                  "inbound>>>api>>>traffic>>>uplink=999")},
                  {QStringLiteral("FAKE_CORE_STATS_AFTER"),
                   QStringLiteral("inbound>>>socks-in>>>traffic>>>uplink=4321;"
                                  "inbound>>>http-in>>>traffic>>>downlink=98765")},
                  {QStringLiteral("FAKE_CORE_API_BYTES"), QStringLiteral("90,311")},
                  {QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply")}});
    test::await(service->connect(testNode()));
    ASSERT_EQ(service->status().phase, VpnPhase::connected);

    // The backend goes down: two timed reports and the disconnect's own report all fail.
    test::await(api.setServerUrl(downUrl));
    ASSERT_TRUE(test::waitUntil([&] { return reports->failed >= 2; }, 20s)) << reports->failed;
    test::await(service->disconnect());
    EXPECT_GE(reports->failed, 3);
    EXPECT_EQ(reports->succeeded, 0);
    EXPECT_EQ(backend.accountUsage("ada@example.com").total(), 0);
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user));
  }

  // The backend is back. The bytes still owed go with the next report that gets through, here
  // during the next connection (whose core counts nothing).
  test::await(api.setServerUrl(backendUrl));
  if (restart) service = std::make_unique<VpnService>(rig.options);
  {
    CoreEnv core(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply")}});
    test::await(service->connect(testNode()));
    ASSERT_EQ(service->status().phase, VpnPhase::connected);
    ASSERT_TRUE(test::waitUntil([&] { return reports->succeeded >= 1; }, 20s));
    test::await(service->disconnect());
  }
  const test::Usage usage = backend.deviceUsage("ada@example.com", deviceId);
  EXPECT_EQ(usage.up, kUp);
  EXPECT_EQ(usage.down, kDown);
  const test::Usage account = backend.accountUsage("ada@example.com");
  EXPECT_EQ(account.up, kUp);
  EXPECT_EQ(account.down, kDown);
}

INSTANTIATE_TEST_SUITE_P(Engines, VpnUsageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AfterARestart" : "SameEngine"; });

}  // namespace
}  // namespace vedovozi
