// End to end with a real core: the reference backend in this process, a v2ray Shadowsocks server on
// loopback as the node, and the v2ray-backed xray adapter as the client's core. Traffic really flows
// through 127.0.0.1:10809 and the bytes reach the backend's usage records.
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
#include "backend/store.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

// The engine's backend calls, made by a real ApiService signed in to the reference backend.
class ApiBackend : public VpnBackend {
 public:
  explicit ApiBackend(ApiService& api) : _api(api) {}
  QCoro::Task<void> registerDevice() override { co_await _api.registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override { co_await _api.reportUsage(up, down); }
  QString account() const override { return accountOf(_api); }

 private:
  ApiService& _api;
};

TEST(VpnEndToEndTest, RealCoreCarriesTrafficAndTheBackendGetsTheBytes) {
  const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
  const QString adapter = test::binDir() + QStringLiteral("/xray-adapter/xray");
  if (v2ray.isEmpty() || !QFileInfo::exists(adapter))
    GTEST_SKIP() << "v2ray or the xray adapter is not available";

  VpnLog::resetForTests();
  DeviceIdentity::resetForTests();
  setRegistry(userRegistry(UserProxy::enabledCorp));

  // The backend with an account, a subscription and a node that points at our v2ray server.
  test::BackendFixture backend;
  backend.seedDemo();
  backend.createUser("ada@example.com", "secret pw", "Ada");
  backend.activateSubscription("ada@example.com", "standard", "monthly");
  V2rayNode node(v2ray, "e2e-secret-password");
  backend::NodeSpec spec;
  spec.serverId = "demo-sub";
  spec.name = "Loopback SS";
  spec.outbound = Json::parse(R"({"protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1",
      "method": "aes-128-gcm", "password": "e2e-secret-password"}]}, "streamSettings": {"network": "tcp"}})");
  spec.outbound["settings"]["servers"][0]["port"] = node.port;
  spec.sort = -1;
  backend.store().addNode(spec);

  const QString dir = test::freshDir(QStringLiteral("e2e"));
  auto prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
  auto session = std::make_shared<SessionStore>(
      prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
  ApiService api(std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())),
                 session);
  test::await(api.init());
  test::await(api.setServerUrl(QString::fromStdString(backend.baseUrl())));
  test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
  test::await(api.login(QStringLiteral("ada@example.com"), QStringLiteral("secret pw")));

  // The node as the Servers tab gets it.
  std::optional<VpnNode> chosen;
  for (const ServerModel& server : test::await(api.servers())) {
    if (server.id != QLatin1String("demo-sub")) continue;
    for (const VpnNode& n : test::await(api.serverNodes(server)))
      if (n.name == QLatin1String("Loopback SS")) chosen = n;
  }
  ASSERT_TRUE(chosen.has_value());
  ASSERT_TRUE(test::waitUntil([&] { return portOpen(node.port); }, 10s));

  VpnServiceOptions o;
  o.preferences = prefs;
  o.backend = std::make_shared<ApiBackend>(api);
  o.corePath = adapter;
  o.tempDir = test::freshDir(QStringLiteral("tmp"));
  o.systemProxy = SystemProxyKind::reg;
  const QString backendHost = QStringLiteral("127.0.0.1:%1").arg(backend.port());
  o.geoHost = backendHost;
  o.connectivityHost = backendHost;
  VpnService service(o);

  test::await(service.connect(*chosen));
  ASSERT_EQ(service.status().phase, VpnPhase::connected);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return service.status().exitInfo.has_value() ||
               service.status().error.value_or(QString()) != QString();
      },
      30s));
  ASSERT_TRUE(service.status().exitInfo.has_value())
      << service.status().error.value_or(QString()).toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^127\\.0\\.0\\.1 \\(Localhost\\) · \\d+ ms$"))
                  .match(*service.status().exitInfo)
                  .hasMatch())
      << service.status().exitInfo->toStdString();
  EXPECT_TRUE(registry().contains("ProxyServer\tREG_SZ\t127.0.0.1:10809"));

  // A download of known size through the system proxy's address.
  constexpr std::size_t kSize = 3'000'000;
  std::string payload(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>((i * 7919) % 251);
  LocalHttp files;
  files.server().Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  httplib::Client client("127.0.0.1", files.port());
  client.set_proxy("127.0.0.1", 10809);
  client.set_read_timeout(30, 0);
  auto res = client.Get("/download");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), kSize);
  EXPECT_TRUE(res->body == payload);

  const std::string deviceId = DeviceIdentity::id().value_or(QString()).toStdString();
  test::await(service.disconnect());
  const test::Usage usage = backend.deviceUsage("ada@example.com", deviceId);
  std::cout << "[ measure  ] downloaded " << kSize << " bytes; backend usage up=" << usage.up
            << " down=" << usage.down << std::endl;
  EXPECT_GE(usage.down, static_cast<std::int64_t>(kSize));
  EXPECT_LE(usage.down, static_cast<std::int64_t>(kSize) + 64 * 1024);  // protocol overhead only
  EXPECT_GT(usage.up, 0);
  EXPECT_LE(usage.up, 64 * 1024);
  EXPECT_EQ(registry(), userRegistry(UserProxy::enabledCorp));

  // Nothing is counted twice: another disconnect and another report add nothing.
  test::await(service.disconnect());
  test::await(service.reportUsageNow());
  const test::Usage again = backend.deviceUsage("ada@example.com", deviceId);
  EXPECT_EQ(again.up, usage.up);
  EXPECT_EQ(again.down, usage.down);
}

}  // namespace
}  // namespace vedovozi
