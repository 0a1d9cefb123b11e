// The v2ray-backed "xray" adapter end to end: a client-shaped configuration whose node is a local
// v2ray shadowsocks server, real HTTP traffic through the local inbound, real statistics.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <signal.h>

#include <iostream>

#include "stats_wire.h"

#include "tests/integration/rigs/rig_util.h"
#include "tests/support/test_env.h"

namespace vedovozi::rigs {
namespace {

using namespace std::chrono_literals;

QString adapter() {
  return test::binDir() + QStringLiteral("/xray-adapter/xray");
}

// Carries no tag, since clientConfig adds it. The default method and the password must match those
// of SsNode, or the node cannot decrypt the traffic.
Json ssOutbound(uint16_t port, const std::string& method = "aes-128-gcm") {
  return Json{{"protocol", "shadowsocks"},
              {"settings",
               {{"servers", Json::array({Json{{"address", "127.0.0.1"},
                                              {"port", port},
                                              {"method", method},
                                              {"password", "rig-test-password"}}})}}},
              {"streamSettings", {{"network", "tcp"}}}};
}

// The node: a v2ray shadowsocks server on a free loopback port.
class SsNode {
 public:
  // The port is chosen first because it goes into the configuration that must be on disk before
  // v2ray starts.
  explicit SsNode(const QString& v2ray) : _port(freePort()) {
    Json server = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         Json::array(
             {Json{{"listen", "127.0.0.1"},
                   {"port", _port},
                   {"protocol", "shadowsocks"},
                   {"settings",
                    {{"method", "aes-128-gcm"}, {"password", "rig-test-password"}, {"network", "tcp"}}}}})},
        {"outbounds", Json::array({Json{{"protocol", "freedom"}}})}};
    const QString path = writeConfig(server, QStringLiteral("node.json"));
    _proc.setProgram(v2ray);
    _proc.setArguments({QStringLiteral("-config"), path});
    _proc.setStandardOutputFile(QProcess::nullDevice());
    _proc.setStandardErrorFile(QProcess::nullDevice());
    _proc.start();
    // Waits for the process only. Tests that send traffic at once should check ready(), which
    // waits for the listener.
    _proc.waitForStarted(5000);
  }
  ~SsNode() {
    _proc.kill();
    _proc.waitForFinished(5000);
  }
  uint16_t port() const { return _port; }
  bool ready() { return waitPort(_port); }

 private:
  uint16_t _port;
  QProcess _proc;
};

class XrayAdapterTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so bodies can rely on _v2ray being set.
  void SetUp() override {
    auto v = v2rayPath();
    if (!v)
      GTEST_SKIP() << "v2ray is not installed (apt-get install v2ray, see scripts/setup.sh): "
                      "the adapter has no core to run";
    _v2ray = *v;
  }
  QString _v2ray;
};

// The children of a process, from /proc.
QStringList childrenOf(qint64 pid) {
  // arg() replaces both markers: pid 42 gives /proc/42/task/42/children. That file lists the
  // children started by the main thread only.
  const QString p = QStringLiteral("/proc/%1/task/%1/children").arg(pid);
  // The kernel writes a space after each pid, so the empty last part has to be dropped: "4711 "
  // gives one entry.
  return QString::fromLatin1(test::readFile(p)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Follows one download from the HTTP inbound through the node to a local server, then checks that
// the statistics agree with its size. The resetting reads split the run into sections, so their
// order matters.
TEST_F(XrayAdapterTest, CarriesHttpTrafficAndServesTheClientsStatisticsMethod) {
  SsNode node(_v2ray);
  ASSERT_TRUE(node.ready());
  LocalHttp target;
  // Large enough for the response head to be small beside it, which the byte limits below depend
  // on.
  const std::string body(200000, 'd');
  target.server().Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });

  const QString kept = test::freshDir(QStringLiteral("kept")) + QStringLiteral("/rewritten.json");
  // The variable names the file where the adapter leaves the configuration it gave to v2ray, so
  // the rewriting can be checked.
  CoreProcess core(adapter(), writeConfig(clientConfig(ssOutbound(node.port()))),
                   {{"XRAY_ADAPTER_KEEP_CONFIG", kept}});
  ASSERT_TRUE(waitPort(10809)) << core.stderrText().toStdString();
  ASSERT_TRUE(waitPort(10808));
  ASSERT_TRUE(waitPort(15490));

  // What v2ray was given: no "quic" sniffer, the API inbound moved off the client's port.
  Json rewritten = Json::parse(test::readFile(kept).toStdString());
  // The positions follow the order in clientConfig: inbound 0 is socks-in, inbound 2 is api and
  // outbound 0 is the node.
  EXPECT_EQ(rewritten["inbounds"][0]["sniffing"]["destOverride"], Json::array({"http", "tls"}));
  EXPECT_EQ(rewritten["inbounds"][2]["tag"], "api");
  EXPECT_NE(rewritten["inbounds"][2]["port"], 15490);
  EXPECT_EQ(rewritten["outbounds"][0]["settings"]["servers"][0]["port"], node.port());

  StatsClient stats;
  // Resets the counters, so that the next read covers the download and not what came before.
  auto baseline = stats.query(true);
  ASSERT_TRUE(baseline.status.ok()) << baseline.status.error_message();

  const std::string where = "127.0.0.1:" + std::to_string(target.port());
  const std::string response = httpProxyGet(10809, "http://" + where + "/download");
  ASSERT_EQ(bodyOf(response), body) << core.stderrText().toStdString();

  auto counted = stats.query(true);
  ASSERT_TRUE(counted.status.ok()) << counted.status.error_message();
  // Only presence is checked here: socks-in has carried no download, yet its counter must still be
  // listed.
  for (const char* name : {"inbound>>>http-in>>>traffic>>>uplink", "inbound>>>http-in>>>traffic>>>downlink",
                           "inbound>>>socks-in>>>traffic>>>uplink", "inbound>>>api>>>traffic>>>uplink",
                           "inbound>>>api>>>traffic>>>downlink"})
    EXPECT_TRUE(counted.counters.count(name)) << name;
  // The count must lie from 200000 up to, but not including, 204096: the whole body plus less than
  // 4096 bytes for the response head. Counting the body twice would break the upper limit.
  EXPECT_GE(counted.counters["inbound>>>http-in>>>traffic>>>downlink"], static_cast<int64_t>(body.size()));
  EXPECT_LT(counted.counters["inbound>>>http-in>>>traffic>>>downlink"],
            static_cast<int64_t>(body.size() + 4096));
  EXPECT_GT(counted.counters["inbound>>>http-in>>>traffic>>>uplink"], 0);

  // Reads without a reset, after no further download, so the value shows whether the read before
  // it cleared the counter.
  auto quiet = stats.query(false);
  ASSERT_TRUE(quiet.status.ok());
  EXPECT_EQ(quiet.counters["inbound>>>http-in>>>traffic>>>downlink"], 0)
      << "the resetting read did not reset";

  // What the statistics calls themselves add to the API inbound's counters: one resetting read per
  // call on an open channel, so each answer holds the cost of the call before it.
  int64_t up = 0, down = 0;
  constexpr int kCalls = 10;
  // Throws away what earlier calls added. The first answer in the loop then holds the cost of this
  // call and the tenth that of the ninth, so ten answers cover exactly ten calls.
  ASSERT_TRUE(stats.query(true).status.ok());
  for (int i = 0; i < kCalls; ++i) {
    auto r = stats.query(true);
    ASSERT_TRUE(r.status.ok());
    up += r.counters["inbound>>>api>>>traffic>>>uplink"];
    down += r.counters["inbound>>>api>>>traffic>>>downlink"];
  }
  // Integer division drops the fraction: 1234 bytes over ten calls print as 123.
  std::cout << "[ measure  ] one statistics call adds about " << up / kCalls << " bytes uplink and "
            << down / kCalls << " bytes downlink to the api inbound\n";
  // Puts the figures into the test report as well, where they can be compared between runs.
  RecordProperty("api_bytes_up_per_call", static_cast<int>(up / kCalls));
  RecordProperty("api_bytes_down_per_call", static_cast<int>(down / kCalls));
  EXPECT_GT(up + down, 0) << "the core no longer counts its own API traffic";
}

// Sends no traffic through the node, so only the API port is waited for.
TEST_F(XrayAdapterTest, RenamesEveryStatisticsMethodAndRejectsOthers) {
  SsNode node(_v2ray);
  CoreProcess core(adapter(), writeConfig(clientConfig(ssOutbound(node.port()))));
  ASSERT_TRUE(waitPort(15490));
  // GetStats of a counter that exists is answered by v2ray under the client's service name.
  std::string request;
  // query() encodes a QueryStats request, so the GetStats one is built by hand, with the counter's
  // name in field 1.
  statswire::putBytesField(request, 1, "inbound>>>http-in>>>traffic>>>uplink");
  auto got =
      StatsClient("127.0.0.1:15490", "/xray.app.stats.command.StatsService/GetStats").call(request, 5s);
  EXPECT_TRUE(got.status.ok()) << got.status.error_message();
  // The same call under v2ray's own service name must fail: the port answers only to the client's
  // name, and UNIMPLEMENTED is gRPC's status for an unknown method.
  auto other =
      StatsClient("127.0.0.1:15490", "/v2ray.core.app.stats.command.StatsService/QueryStats").query(false);
  EXPECT_EQ(other.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(XrayAdapterTest, PassesARefusedConfigurationsExitCodeAndErrorOutputThrough) {
  // A cipher the client's core knows and v2ray 4.34 does not.
  CoreProcess core(adapter(), writeConfig(clientConfig(ssOutbound(18388, "2022-blake3-aes-128-gcm"))));
  // No node is started: the configuration is refused before anything would connect to the port it
  // names.
  ASSERT_TRUE(core.waitExit(10s));
  EXPECT_FALSE(core.crashed());
  EXPECT_EQ(core.exitCode(), 23);
  // The message quotes the method passed to ssOutbound, which shows that the core's own complaint
  // reached the adapter's standard error.
  EXPECT_TRUE(core.stderrText().contains(QStringLiteral("unknown cipher method: 2022-blake3-aes-128-gcm")))
      << core.stderrText().toStdString();
  EXPECT_FALSE(portOpen(15490));
}

TEST_F(XrayAdapterTest, RefusesWhatIsNotAConfiguration) {
  // Written directly, because writeConfig can only produce valid JSON.
  const QString notJson = test::freshDir(QStringLiteral("bad")) + QStringLiteral("/c.json");
  test::writeFile(notJson, "not json");
  CoreProcess core(adapter(), notJson);
  ASSERT_TRUE(core.waitExit(5s));
  EXPECT_EQ(core.exitCode(), 23);
  // The prefix marks the adapter's own message, and it must come first. The exit code is the same
  // as for a configuration refused by the core.
  EXPECT_TRUE(core.stderrText().startsWith(QStringLiteral("xray-adapter: ")));
}

TEST_F(XrayAdapterTest, TerminatingTheAdapterStopsV2ray) {
  SsNode node(_v2ray);
  CoreProcess core(adapter(), writeConfig(clientConfig(ssOutbound(node.port()))));
  // Once the inbound listens, v2ray is running and shows up among the adapter's children.
  ASSERT_TRUE(waitPort(10809));
  // Must be read before the signal, since the adapter's /proc entry goes away with it.
  const QStringList kids = childrenOf(core.pid());
  ASSERT_EQ(kids.size(), 1);
  core.terminate();
  ASSERT_TRUE(core.waitExit(10s));
  // QProcess reports death by a signal as a crash, so this expects the adapter to die of the
  // signal rather than exit with a code.
  EXPECT_TRUE(core.crashed()) << "ended by the signal it was sent";
  EXPECT_TRUE(waitPort(10809, false));
  // Looks at the exe link and not the folder: a zombie keeps its folder under /proc, but its link
  // no longer resolves.
  EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/") + kids[0] + QStringLiteral("/exe")));
}

// SIGKILL cannot be caught, so the adapter gets no chance to stop v2ray itself; both inbounds must
// still close.
TEST_F(XrayAdapterTest, KillingTheAdapterOutrightStopsV2rayToo) {
  SsNode node(_v2ray);
  CoreProcess core(adapter(), writeConfig(clientConfig(ssOutbound(node.port()))));
  ASSERT_TRUE(waitPort(10809));
  core.kill();
  ASSERT_TRUE(core.waitExit(5s));
  EXPECT_TRUE(waitPort(10809, false, 5s)) << "v2ray outlived its adapter";
  EXPECT_TRUE(waitPort(10808, false, 5s));
}

TEST_F(XrayAdapterTest, EndsWhenV2rayEnds) {
  SsNode node(_v2ray);
  CoreProcess core(adapter(), writeConfig(clientConfig(ssOutbound(node.port()))));
  ASSERT_TRUE(waitPort(10809));
  const QStringList kids = childrenOf(core.pid());
  ASSERT_EQ(kids.size(), 1);
  // Signals v2ray directly through the system call, whereas core.kill() would hit the adapter.
  ASSERT_EQ(::kill(kids[0].toInt(), SIGKILL), 0);
  ASSERT_TRUE(core.waitExit(5s));
  EXPECT_TRUE(core.crashed()) << "v2ray died by a signal; so does the adapter";
  // The first test shows that v2ray's API inbound is moved to another port, so 15490 closing means
  // that the adapter's own listener is gone.
  EXPECT_TRUE(waitPort(15490, false, 5s));
}

}  // namespace
}  // namespace vedovozi::rigs

namespace vedovozi::rigs {
namespace {

// The demo catalogue's nodes, started by the demo script, carry the client's traffic through the
// adapter with the outbounds the backend hands out for them.
TEST_F(XrayAdapterTest, DemoNodesCarryTrafficForBothProtocols) {
  // The script's nodes use fixed ports, so a second set could not start beside a running one.
  if (portOpen(18388) || portOpen(18389)) GTEST_SKIP() << "demo nodes already running on 18388/18389";
  // The variable must hold the root of the source tree, or the script is not found.
  const QString script =
      qEnvironmentVariable("VEDOVOZI_SOURCE_DIR") + QStringLiteral("/scripts/demo-nodes.sh");
  const QString data = test::freshDir(QStringLiteral("demo"));
  // The space, quote and backslash test the quoting on the way through the script into the node's
  // JSON. Shadowsocks traffic only passes if the password arrives unchanged.
  const QString password = QStringLiteral("demo \"pass\\word");
  const QString uuid = QStringLiteral("3b241101-e2bb-4255-8caf-4136c566a962");
  auto runScript = [&](const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Arguments go to bash as a list, so the password is not split or expanded before the script
    // sees it.
    p.start(QStringLiteral("bash"), QStringList{script} + args);
    p.waitForFinished(30000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAll()));
  };
  auto [startCode, startOut] = runScript({QStringLiteral("start"), data, QStringLiteral("--ss-password"),
                                          password, QStringLiteral("--vmess-id"), uuid});
  ASSERT_EQ(startCode, 0) << startOut.toStdString();
  // A failed ASSERT returns from the test at once; this destructor then still stops the nodes.
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] { runScript({QStringLiteral("stop"), data}); }};
  // Only the owner may read or write the file, as it holds the password. Qt reports the current
  // user's rights next to the owner's, hence the two pairs of flags.
  EXPECT_EQ(QFile::permissions(data + QStringLiteral("/demo-nodes/ss.json")),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

  LocalHttp target;
  target.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello through the node", "text/plain");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/hello";
  const Json streams = {{"network", "tcp"}, {"security", "none"}};
  // Ports, method and credentials must match what the script sets up; the password and id are the
  // ones handed to it above.
  const Json nodes[] = {
      Json{{"protocol", "shadowsocks"},
           {"settings",
            {{"servers", Json::array({Json{{"address", "127.0.0.1"},
                                           {"port", 18388},
                                           {"method", "aes-128-gcm"},
                                           {"password", password.toStdString()}}})}}},
           {"streamSettings", streams}},
      Json{{"protocol", "vmess"},
           {"settings",
            {{"vnext", Json::array({Json{{"address", "127.0.0.1"},
                                         {"port", 18389},
                                         {"users", Json::array({Json{{"id", uuid.toStdString()},
                                                                     {"alterId", 0},
                                                                     {"security", "auto"}}})}}})}}},
           {"streamSettings", streams}},
  };
  for (const Json& node : nodes) {
    // Adds the protocol to failure messages, as both rounds run the same checks.
    SCOPED_TRACE(node["protocol"].get<std::string>());
    CoreProcess core(adapter(), writeConfig(clientConfig(node)));
    ASSERT_TRUE(waitPort(10809));
    EXPECT_EQ(bodyOf(httpProxyGet(10809, url)), "hello through the node");
    // Without --internet the node's free outbound reaches loopback only.
    EXPECT_EQ(bodyOf(httpProxyGet(10809, "http://192.0.2.1/")), "");
    // Each round uses the same local ports, so the adapter must have ended and the inbound closed
    // before the next core starts.
    core.terminate();
    ASSERT_TRUE(core.waitExit());
    ASSERT_TRUE(waitPort(10809, false));
  }
  auto [statusCode, statusOut] = runScript({QStringLiteral("status"), data});
  EXPECT_EQ(statusCode, 0) << statusOut.toStdString();
  stop.f();
  // The nodes are stopped already, so the destructor gets a function that does nothing. An empty
  // std::function would throw when called.
  stop.f = [] {};
  EXPECT_FALSE(portOpen(18388));
  // The exit code of "status" tells the states apart: 0 while the nodes ran, 3 after the stop.
  EXPECT_EQ(runScript({QStringLiteral("status"), data}).first, 3);
}

}  // namespace
}  // namespace vedovozi::rigs
