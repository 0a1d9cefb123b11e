// Logging out while connected: the connection ends first, and its last bytes are reported under the
// account that used them, not under whoever signs in next.
#define VEDOVOZI_NO_QSTRING_PRINTTO  // the rig has its own
#include "app/screens/account/account_tab.h"
#include "app/services/vpn/vpn_service.h"
#include "tests/integration/screens/account/account_fixture.h"
#include "tests/integration/vpn/vpn_rig.h"

namespace vedovozi {
namespace {

using namespace vpntest;

// The engine's backend calls made by the signed-in API service.
class ApiBackend : public VpnBackend {
 public:
  explicit ApiBackend(ApiService& api) : _api(api) {}
  QCoro::Task<void> registerDevice() override { co_await _api.registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override { co_await _api.reportUsage(up, down); }

 private:
  ApiService& _api;
};

class LogoutWhileConnected : public test::AccountFixture {};

TEST_F(LogoutWhileConnected, DisconnectsFirstAndBillsTheAccountThatUsedTheBytes) {
  backend.activateSubscription(test::kUserEmail, "standard", "monthly");
  backend.createUser("next@example.com", "next password 1", "Next User");
  backend.activateSubscription("next@example.com", "standard", "monthly");
  setRegistry(userRegistry(UserProxy::enabledCorp));

  Rig rig = makeRig();
  rig.options.backend = std::make_shared<ApiBackend>(*api);
  // Traffic the core has counted but nobody reported yet when "Log out" is pressed.
  CoreEnv env(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_STATS"),
                QStringLiteral("inbound>>>http-in>>>traffic>>>uplink=7000;inbound>>>http-in>>>traffic>>>downlink=90000")}});
  VpnService vpn(rig.options);
  test::await(vpn.connect(testNode()));
  ASSERT_TRUE(vpn.isConnected()) << vpn.status().error.value_or(QString()).toStdString();

  auto tab = wire(std::make_unique<AccountTab>(), &vpn);
  test::await(tab->logoutAsync());
  EXPECT_FALSE(vpn.isConnected());
  EXPECT_EQ(registry(), userRegistry(UserProxy::enabledCorp)) << "the user's proxy is back";
  EXPECT_EQ(nav.stack(), QStringList{"/login"});
  EXPECT_FALSE(session->hasToken());
  const test::Usage used = backend.accountUsage(test::kUserEmail);
  EXPECT_EQ(used.up, 7000);
  EXPECT_EQ(used.down, 90000);

  // The next account signs in on the same client: nothing of the first one's traffic is its.
  test::await(api->login(QStringLiteral("next@example.com"), QStringLiteral("next password 1")));
  test::await(vpn.reportUsageNow());
  EXPECT_EQ(backend.accountUsage("next@example.com").total(), 0);
}

// A disconnect that fails does not keep the user signed in.
class ThrowingVpnBackend : public VpnBackend {
 public:
  QCoro::Task<void> registerDevice() override { co_return; }
  QCoro::Task<void> reportUsage(qint64, qint64) override { throw std::runtime_error("no route"); co_return; }
};

TEST_F(LogoutWhileConnected, AFailingDisconnectStillSignsOut) {
  setRegistry(userRegistry(UserProxy::enabledCorp));
  Rig rig = makeRig();
  rig.options.backend = std::make_shared<ThrowingVpnBackend>();
  CoreEnv env(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_STATS_FAIL_CALLS"), QStringLiteral("-1")}});
  VpnService vpn(rig.options);
  test::await(vpn.connect(testNode()));
  ASSERT_TRUE(vpn.isConnected());
  auto tab = wire(std::make_unique<AccountTab>(), &vpn);
  test::await(tab->logoutAsync());
  EXPECT_EQ(nav.stack(), QStringList{"/login"});
  EXPECT_FALSE(session->hasToken());
  EXPECT_FALSE(vpn.isConnected());
}

}  // namespace
}  // namespace vedovozi
