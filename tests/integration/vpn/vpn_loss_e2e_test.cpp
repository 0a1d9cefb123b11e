// A connection that stops carrying traffic, end to end with a real core: the reference backend in
// this process, a v2ray Shadowsocks server on loopback as the node, the v2ray-backed xray adapter
// as the client's core. The node is stopped while connected; the status stream says "Connection
// lost"; without automatic reconnection the connection comes back by itself once the node does;
// with it, the client reconnects on its own; with blocking on, the desktop's proxy (the real
// gsettings on dconf in a session bus of the test's own) stays on the local ports until Disconnect
// puts the user's values back exactly.
#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/vpn/connection_watch.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "backend/store.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/dconf_session.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

class ApiBackend : public VpnBackend {
 public:
  explicit ApiBackend(ApiService& api) : _api(api) {}
  QCoro::Task<void> registerDevice() override { co_await _api.registerDevice(); }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override { co_await _api.reportUsage(up, down); }
  QString account() const override { return accountOf(_api); }

 private:
  ApiService& _api;
};

bool portOpen(int port) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  return socket.waitForConnected(200);
}

// Every status the stream delivers, in order.
struct StatusLog {
  explicit StatusLog(VpnService& s) {
    QObject::connect(&s, &VpnService::statusChanged, &context,
                     [this](const VpnStatus& st) { seen.append(st); });
  }
  bool any(const std::function<bool(const VpnStatus&)>& pred, qsizetype from = 0) const {
    for (qsizetype i = from; i < seen.size(); ++i)
      if (pred(seen[i])) return true;
    return false;
  }
  QObject context;
  QList<VpnStatus> seen;
};

bool isLost(const VpnStatus& s) {
  return s.phase == VpnPhase::lost &&
         lossLine(s).startsWith(QStringLiteral("Connection lost: the node stopped answering."));
}

class VpnLossEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
    adapter = test::binDir() + QStringLiteral("/xray-adapter/xray");
    if (v2ray.isEmpty() || !QFileInfo::exists(adapter))
      GTEST_SKIP() << "v2ray or the xray adapter is not available";
    VpnLog::resetForTests();
    DeviceIdentity::resetForTests();

    backend = std::make_unique<test::BackendFixture>();
    backend->seedDemo();
    backend->createUser("ada@example.com", "secret pw", "Ada");
    backend->activateSubscription("ada@example.com", "standard", "monthly");
    node = std::make_unique<V2rayNode>(v2ray, "loss-secret-password");
    backend::NodeSpec spec;
    spec.serverId = "demo-sub";
    spec.name = "Loopback SS";
    spec.outbound =
        Json::parse(R"({"protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1",
        "method": "aes-128-gcm", "password": "loss-secret-password"}]}, "streamSettings": {"network": "tcp"}})");
    spec.outbound["settings"]["servers"][0]["port"] = node->port;
    spec.sort = -1;
    backend->store().addNode(spec);

    const QString dir = test::freshDir(QStringLiteral("loss"));
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    auto session = std::make_shared<SessionStore>(
        prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend->serverPublicKeyB64())), session);
    test::await(api->init());
    test::await(api->setServerUrl(QString::fromStdString(backend->baseUrl())));
    test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
    test::await(api->login(QStringLiteral("ada@example.com"), QStringLiteral("secret pw")));
    for (const ServerModel& server : test::await(api->servers())) {
      if (server.id != QLatin1String("demo-sub")) continue;
      for (const VpnNode& n : test::await(api->serverNodes(server)))
        if (n.name == QLatin1String("Loopback SS")) chosen = n;
    }
    ASSERT_TRUE(chosen.has_value());
    ASSERT_TRUE(test::waitUntil([&] { return portOpen(node->port); }, 10s));
  }

  void TearDown() override {
    if (service) test::await(service->disconnect());
    service.reset();
  }

  // The engine with the user's choices as given; the watch checks every second here (20 s in the
  // product) and reconnection waits 1, 2, 4 ... tenths of a second.
  void makeService(SystemProxyKind proxy, LossPolicy policy) {
    VpnServiceOptions o;
    o.preferences = prefs;
    o.backend = std::make_shared<ApiBackend>(*api);
    o.corePath = adapter;
    o.tempDir = test::freshDir(QStringLiteral("tmp"));
    o.systemProxy = proxy;
    const QString backendHost = QStringLiteral("127.0.0.1:%1").arg(backend->port());
    o.geoHost = backendHost;
    o.connectivityHost = backendHost;
    o.watchInterval = 1000ms;
    o.watchConfirmDelay = 300ms;
    o.reconnectUnit = 100ms;
    o.tunnelTimeout = 3000ms;
    o.lossPolicy = [policy] { return policy; };
    service = std::make_unique<VpnService>(o);
    log = std::make_unique<StatusLog>(*service);
  }

  QString v2ray, adapter;
  std::unique_ptr<test::BackendFixture> backend;
  std::unique_ptr<V2rayNode> node;
  std::shared_ptr<Preferences> prefs;
  std::unique_ptr<ApiService> api;
  std::optional<VpnNode> chosen;
  std::unique_ptr<VpnService> service;
  std::unique_ptr<StatusLog> log;
};

TEST_F(VpnLossEndToEnd, WithoutReconnectionTheLossIsShownAndTheConnectionComesBackWithTheNode) {
  setRegistry(userRegistry(UserProxy::enabledCorp));
  makeService(SystemProxyKind::reg, LossPolicy{});
  test::await(service->connect(*chosen));
  ASSERT_EQ(service->status().phase, VpnPhase::connected);
  const qint64 corePid = service->inspect().corePid;

  node->stop();
  // Two failed checks: within the interval, the confirming check and two request times.
  ASSERT_TRUE(test::waitUntil([&] { return log->any(isLost); }, 10s)) << "no \"Connection lost\"";
  const VpnStatus lost = service->status();
  EXPECT_EQ(lost.phase, VpnPhase::lost);
  EXPECT_EQ(lost.nodeName, QStringLiteral("Loopback SS"));
  EXPECT_EQ(lossLine(lost), QStringLiteral("Connection lost: the node stopped answering. Still checking; "
                                           "disconnect to go back to your own proxy settings."));
  EXPECT_TRUE(service->isConnected()) << "a lost connection is still held: closing the window disconnects it";
  // Nothing is retried by itself: same core, and the system proxy as it was while connected.
  EXPECT_EQ(service->inspect().corePid, corePid);
  EXPECT_TRUE(registry().contains("ProxyServer\tREG_SZ\t127.0.0.1:10809"));
  EXPECT_FALSE(service->watch().reconnecting());

  const qsizetype mark = log->seen.size();
  node->start();
  ASSERT_TRUE(test::waitUntil([&] { return service->status().phase == VpnPhase::connected; }, 15s));
  EXPECT_FALSE(log->any([](const VpnStatus& s) { return s.phase == VpnPhase::connecting; }, mark))
      << "the same connection comes back, no new connect";
  EXPECT_EQ(service->inspect().corePid, corePid);
  EXPECT_FALSE(service->status().lossReason.has_value());

  test::await(service->disconnect());
  EXPECT_EQ(service->status(), VpnStatus::initial());
  EXPECT_EQ(registry(), userRegistry(UserProxy::enabledCorp));
}

TEST_F(VpnLossEndToEnd, ReconnectionWithBlockingKeepsTheDesktopProxyOnTheLocalPortsUntilDisconnect) {
  test::DconfSession dconf;
  ASSERT_TRUE(dconf.ok()) << dconf.error().toStdString();
  ASSERT_TRUE(dconf.setProxy(QStringLiteral("'manual'"), QStringLiteral("'corp-proxy.example'"),
                             QStringLiteral("3128")));
  const QString user = dconf.proxy();
  const QString ours = QStringLiteral("'manual' '127.0.0.1' 10809");

  makeService(SystemProxyKind::gsettings, LossPolicy{true, true});
  test::await(service->connect(*chosen));
  ASSERT_EQ(dconf.proxy(), ours);
  const qint64 firstCore = service->inspect().corePid;

  node->stop();
  ASSERT_TRUE(test::waitUntil([&] { return log->any(isLost); }, 10s));
  // The lost core goes; the attempts come with a countdown, and the proxy stays on our ports.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return log->any([](const VpnStatus& s) {
          return s.phase == VpnPhase::connecting && s.reconnectAttempt >= 2 &&
                 lossLine(s) ==
                     QStringLiteral("Connection lost: the node stopped answering. Reconnecting (attempt %1)…")
                         .arg(s.reconnectAttempt);
        });
      },
      20s))
      << "no second attempt";
  EXPECT_TRUE(log->any([](const VpnStatus& s) {
    return s.phase == VpnPhase::lost && s.reconnectIn == 2 &&
           lossLine(s) == QStringLiteral("Connection lost: the node stopped answering. Reconnecting in 2 s…");
  })) << "the second attempt waits 2 units, counted down";
  EXPECT_FALSE(log->any([](const VpnStatus& s) { return s.phase == VpnPhase::disconnected; }))
      << "a failed attempt is not a disconnect";
  EXPECT_EQ(dconf.proxy(), ours) << "blocking: applications keep failing instead of going out directly";
  EXPECT_NE(service->inspect().corePid, firstCore);

  // The node is back: the next attempt gets through, and the reconnection ends by itself.
  node->start();
  ASSERT_TRUE(test::waitUntil([&] { return service->status().phase == VpnPhase::connected; }, 30s))
      << lossLine(service->status()).toStdString();
  EXPECT_FALSE(service->watch().reconnecting());
  EXPECT_FALSE(service->status().lossReason.has_value());
  EXPECT_EQ(dconf.proxy(), ours);

  // Lost again, and this time the user ends it while it waits: the user's own values come back.
  node->stop();
  ASSERT_TRUE(test::waitUntil(
      [&] { return service->status().phase == VpnPhase::lost && service->status().reconnectIn > 0; }, 10s));
  EXPECT_EQ(dconf.proxy(), ours);
  EXPECT_TRUE(service->watch().holdsProxy());
  test::await(service->disconnect());
  EXPECT_EQ(service->status(), VpnStatus::initial());
  EXPECT_EQ(dconf.proxy(), user) << "restored exactly after Disconnect";
  EXPECT_FALSE(service->watch().holdsProxy());
  EXPECT_FALSE(prefs->contains(QString::fromLatin1(kProxyRecordKey))) << "nothing left for a crash repair";
  EXPECT_EQ(service->inspect().heldCorePids, QList<qint64>{});
}

TEST_F(VpnLossEndToEnd, ReconnectionWithoutBlockingGivesTheUserTheirProxyMeanwhileAndCancelStopsIt) {
  test::DconfSession dconf;
  ASSERT_TRUE(dconf.ok()) << dconf.error().toStdString();
  ASSERT_TRUE(
      dconf.setProxy(QStringLiteral("'none'"), QStringLiteral("'old.example'"), QStringLiteral("8080")));
  const QString user = dconf.proxy();

  makeService(SystemProxyKind::gsettings, LossPolicy{true, false});
  test::await(service->connect(*chosen));
  node->stop();
  ASSERT_TRUE(test::waitUntil(
      [&] { return service->status().phase == VpnPhase::lost && service->status().reconnectIn > 0; }, 10s));
  EXPECT_EQ(dconf.proxy(), user) << "without blocking the user's proxy is back while the client waits";

  service->cancelReconnect();
  const VpnStatus cancelled = service->status();
  EXPECT_EQ(cancelled.phase, VpnPhase::lost);
  EXPECT_EQ(lossLine(cancelled),
            QStringLiteral("Connection lost: the node stopped answering. Reconnection cancelled; "
                           "disconnect to end it."));
  const qsizetype mark = log->seen.size();
  test::waitUntil([] { return false; }, 1500ms);
  EXPECT_FALSE(log->any([](const VpnStatus& s) { return s.phase == VpnPhase::connecting; }, mark))
      << "no attempt after Cancel";
  test::await(service->disconnect());
  EXPECT_EQ(service->status(), VpnStatus::initial());
  EXPECT_EQ(dconf.proxy(), user);
}

TEST_F(VpnLossEndToEnd, ARefusedAccountEndsTheAttemptsAndTrafficStaysBlockedUntilDisconnect) {
  setRegistry(userRegistry(UserProxy::disabledWithServer));
  makeService(SystemProxyKind::reg, LossPolicy{true, true});
  test::await(service->connect(*chosen));
  // From now on the backend refuses this device: no retry on a refused account.
  backend->injectFault(
      "/devices/register",
      test::Fault{.status = 403,
                  .body = R"({"ok": false, "error": "forbidden", "message": "Device limit reached."})",
                  .sealBody = true,
                  .times = -1});
  node->stop();
  ASSERT_TRUE(test::waitUntil(
      [&] { return service->status().error.has_value() && service->status().phase == VpnPhase::lost; }, 15s))
      << lossLine(service->status()).toStdString();
  EXPECT_EQ(
      lossLine(service->status()),
      QStringLiteral("Connection lost: the node stopped answering. Not reconnecting: the backend refused the "
                     "account (HTTP 403)."));
  EXPECT_FALSE(service->watch().reconnecting());
  const int registrations = backend->requestCount("/devices/register");
  test::waitUntil([] { return false; }, 1000ms);
  EXPECT_EQ(backend->requestCount("/devices/register"), registrations) << "no further attempt";
  EXPECT_TRUE(registry().contains("ProxyServer\tREG_SZ\t127.0.0.1:10809")) << "still blocked";
  EXPECT_EQ(service->inspect().heldCorePids, QList<qint64>{}) << "the refused attempt's core is gone";

  test::await(service->disconnect());
  EXPECT_EQ(registry(), userRegistry(UserProxy::disabledWithServer));
}

}  // namespace
}  // namespace vedovozi
