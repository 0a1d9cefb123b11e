// The fake core as the VPN engine's tests meet it: started like the real core, scripted by its
// environment, with real sockets and a real gRPC statistics service.
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include <signal.h>

#include "tests/integration/rigs/rig_util.h"
#include "tests/support/test_env.h"

namespace vedovozi::rigs {
namespace {

using namespace std::chrono_literals;

// Each test starts the fake-core program with a configuration file and a few environment
// variables, then watches it from outside: which ports open, how it exits, what it writes to
// standard error and its event log, and what its statistics service answers. The ports are fixed,
// 10808 for SOCKS, 10809 for HTTP and 15490 for the statistics, so two full cores cannot run side
// by side. Tests that start one after another must therefore see the first one gone before they go
// on.
QString fakeCore() {
  return test::binDir() + QStringLiteral("/fake-core");
}

// No server is started on port 18388. The forwarding tests below still get their answers, because
// the fake core connects to loopback targets itself.
Json ssOutbound() {
  return Json{{"protocol", "shadowsocks"},
              {"settings",
               {{"servers", Json::array({Json{{"address", "127.0.0.1"},
                                              {"port", 18388},
                                              {"method", "aes-128-gcm"},
                                              {"password", "secret"}}})}}}};
}

QString goodConfig() {
  return writeConfig(clientConfig(ssOutbound()));
}

// Tests ask for it once and keep the path, since they hand it to the core and read it back later.
QString eventLog() {
  return test::freshDir(QStringLiteral("log")) + QStringLiteral("/events.log");
}

// Dropping empty parts removes the piece after the final line break, so last() is the latest event
// and size() counts events.
QStringList eventLines(const QString& path) {
  return QString::fromUtf8(test::readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Every counter the fake core keeps for the client's three inbounds.
const char* kInboundCounters[] = {
    "inbound>>>api>>>traffic>>>downlink",      "inbound>>>api>>>traffic>>>uplink",
    "inbound>>>http-in>>>traffic>>>downlink",  "inbound>>>http-in>>>traffic>>>uplink",
    "inbound>>>socks-in>>>traffic>>>downlink", "inbound>>>socks-in>>>traffic>>>uplink",
};

TEST(FakeCoreTest, RefusesWhatIsNotTheClientsConfiguration) {
  // Each variant spoils one thing in a good configuration. The inbounds are addressed by position:
  // 0 is SOCKS, 1 is HTTP and 2 is the statistics inbound.
  Json wrongPort = clientConfig(ssOutbound());
  wrongPort["inbounds"][1]["port"] = 10810;
  Json noApi = clientConfig(ssOutbound());
  noApi["inbounds"].erase(2);
  Json wideListen = clientConfig(ssOutbound());
  wideListen["inbounds"][0]["listen"] = "0.0.0.0";
  struct Case {
    const char* name;
    QString path;
    const char* reason;
  } cases[] = {
      {"missing file", test::freshDir(QStringLiteral("none")) + QStringLiteral("/absent.json"),
       "cannot read"},
      {"not JSON",
       [] {
         // Cut off in the middle of an array, so the file can be read but not parsed. The lambda
         // is called on the spot and leaves just the path in the table.
         QString p = test::freshDir(QStringLiteral("bad")) + QStringLiteral("/c.json");
         test::writeFile(p, "{\"inbounds\": [");
         return p;
       }(),
       "not JSON"},
      {"http inbound on another port", writeConfig(wrongPort), "no http inbound on 127.0.0.1:10809"},
      {"no api inbound", writeConfig(noApi), "no dokodemo-door inbound on 127.0.0.1:15490"},
      {"socks inbound not on loopback", writeConfig(wideListen), "no socks inbound on 127.0.0.1:10808"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 20 second limit is for a core that wrongly accepts the file: it would otherwise keep
    // running and hold the ports.
    CoreProcess core(fakeCore(), c.path, {{"FAKE_CORE_EXIT_AFTER_MS", "20000"}});
    ASSERT_TRUE(core.waitExit());
    // 23 is the code for a failed start; a busy port ends with the same one.
    EXPECT_EQ(core.exitCode(), 23);
    EXPECT_TRUE(core.stderrText().startsWith(QStringLiteral("fake-core: invalid configuration: ")));
    EXPECT_TRUE(core.stderrText().contains(QString::fromLatin1(c.reason))) << core.stderrText().toStdString();
  }
}

TEST(FakeCoreTest, ExitsAtOnceWithTheScriptedCodeAndStandardError) {
  const QString log = eventLog();
  // The text mixes real line breaks with a backslash followed by n, which is what "\\n" puts into
  // the variable. Both must come out as line breaks, and the core adds one at the end.
  CoreProcess core(fakeCore(), goodConfig(),
                   {{"FAKE_CORE_EXIT_CODE", "23"},
                    {"FAKE_CORE_STDERR", "line 1\\nline 2\nline 3\\nline 4\\nline 5"},
                    {"FAKE_CORE_LOG", log}});
  ASSERT_TRUE(core.waitExit(5s));
  EXPECT_EQ(core.exitCode(), 23);
  EXPECT_FALSE(core.crashed());
  EXPECT_EQ(core.stderrText(), QStringLiteral("line 1\nline 2\nline 3\nline 4\nline 5\n"));
  EXPECT_FALSE(portOpen(10809));
  const QStringList lines = eventLines(log);
  // Just start and exit, so the core logged nothing in between. The ASSERT also protects the two
  // lookups that follow.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("start pid=")));
  EXPECT_EQ(lines[1], QStringLiteral("exit 23"));
}

TEST(FakeCoreTest, ExitsSilentlyWithZero) {
  // Setting the variable is what makes the core exit at once, even with the value 0. Cores started
  // without it keep running.
  CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_EXIT_CODE", "0"}});
  ASSERT_TRUE(core.waitExit(5s));
  EXPECT_EQ(core.exitCode(), 0);
  EXPECT_TRUE(core.stderrText().isEmpty());
}

TEST(FakeCoreTest, ListensOnTheChosenPortsOnly) {
  CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_LISTEN", "socks"}});
  // Waiting for the one port that should open comes first; checked any earlier, the other two
  // would look closed on any core still starting.
  ASSERT_TRUE(waitPort(10808));
  EXPECT_FALSE(portOpen(10809));
  EXPECT_FALSE(portOpen(15490));
  EXPECT_TRUE(core.running());
}

TEST(FakeCoreTest, OpensPortsAfterTheDelayAndExitsLaterWithItsCode) {
  const QString log = eventLog();
  // With an exit delay set, the exit code no longer ends the core at once but is kept for the
  // later exit.
  CoreProcess core(fakeCore(), goodConfig(),
                   {{"FAKE_CORE_LISTEN_DELAY_MS", "600"},
                    {"FAKE_CORE_EXIT_AFTER_MS", "1500"},
                    {"FAKE_CORE_EXIT_CODE", "7"},
                    {"FAKE_CORE_EXIT_STDERR", "core: going away"},
                    {"FAKE_CORE_LOG", log}});
  // 200 ms is well inside the 600 ms delay, so an open port here means the delay was ignored.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(portOpen(10809)) << "opened before its delay";
  ASSERT_TRUE(waitPort(10809, true, 3s));
  EXPECT_TRUE(portOpen(10808));
  ASSERT_TRUE(core.waitExit(5s));
  EXPECT_EQ(core.exitCode(), 7);
  EXPECT_EQ(core.stderrText(), QStringLiteral("core: going away\n"));
  EXPECT_EQ(eventLines(log).last(), QStringLiteral("exit 7"));
}

TEST(FakeCoreTest, BusyPortIsAStartFailure) {
  // Holds the statistics port alone, so when the second core wants all three, 15490 is the one
  // that clashes. first has to stay alive until second has given up.
  CoreProcess first(fakeCore(), goodConfig(), {{"FAKE_CORE_LISTEN", "api"}});
  ASSERT_TRUE(waitPort(15490));
  CoreProcess second(fakeCore(), goodConfig());
  ASSERT_TRUE(second.waitExit(5s));
  EXPECT_EQ(second.exitCode(), 23);
  EXPECT_TRUE(second.stderrText().contains(QStringLiteral("cannot listen on 127.0.0.1:15490")))
      << second.stderrText().toStdString();
}

TEST(FakeCoreTest, TerminationEndsItBySignalUnlessToldToIgnoreIt) {
  const QString log = eventLog();
  {
    CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_LOG", log}});
    ASSERT_TRUE(waitPort(10809));
    core.terminate();
    ASSERT_TRUE(core.waitExit(5s));
    // QProcess reports death by a signal as a crash. The core writes its log line and still dies
    // by the signal, instead of turning it into an ordinary exit.
    EXPECT_TRUE(core.crashed());
    EXPECT_EQ(eventLines(log).last(), QStringLiteral("signal %1").arg(SIGTERM));
  }
  CoreProcess stubborn(fakeCore(), goodConfig(), {{"FAKE_CORE_IGNORE_SIGTERM", "1"}});
  // The port shows that the core is up; a signal sent during its start could arrive before it is
  // set to ignore it.
  ASSERT_TRUE(waitPort(10809));
  stubborn.terminate();
  // Waits for something that should not happen, so this line costs the full 700 ms whenever the
  // test passes.
  EXPECT_FALSE(stubborn.waitExit(700ms));
  stubborn.kill();
  EXPECT_TRUE(stubborn.waitExit(5s));
}

TEST(FakeCoreTest, DiesWithTheProcessThatStartedIt) {
  // The starter is a shell that goes away while its core runs, as a crashed test would.
  QProcess starter;
  // bash hands the arguments after the script to it as $0 and $1, so the paths need no escaping.
  // The & puts the core in the background, and sleep gives the test one second to see the port
  // open before the shell goes away.
  starter.start(
      QStringLiteral("bash"),
      {QStringLiteral("-c"), QStringLiteral("\"$0\" run -c \"$1\" & sleep 1"), fakeCore(), goodConfig()});
  ASSERT_TRUE(waitPort(10809));
  ASSERT_TRUE(starter.waitForFinished(5000));
  // The second argument false waits for the port to close.
  EXPECT_TRUE(waitPort(10809, false, 5s)) << "an orphaned core still holds the port";
}

TEST(FakeCoreTest, KeepsACopyOfItsConfiguration) {
  const QString config = goodConfig();
  const QString copy = test::freshDir(QStringLiteral("copy")) + QStringLiteral("/seen.json");
  // The exit code makes the core leave at once, so the copy has to be written even by a run that
  // never serves. Waiting for the exit makes sure that the copy is complete.
  CoreProcess core(fakeCore(), config, {{"FAKE_CORE_EXIT_CODE", "0"}, {"FAKE_CORE_CONFIG_COPY", copy}});
  ASSERT_TRUE(core.waitExit());
  EXPECT_EQ(test::readFile(copy), test::readFile(config));
}

TEST(FakeCoreTest, QueryStatsWithAndWithoutReset) {
  const QString log = eventLog();
  // Entries may be separated by a semicolon or a comma; both occur here.
  CoreProcess core(fakeCore(), goodConfig(),
                   {{"FAKE_CORE_STATS",
                     "user>>>u@example>>>traffic>>>uplink=100;outbound>>>proxy>>>traffic>>>downlink=2000,"
                     "inbound>>>http-in>>>traffic>>>downlink=30"},
                    {"FAKE_CORE_LOG", log}});
  ASSERT_TRUE(waitPort(15490));
  StatsClient stats;

  auto peek = stats.query(false);
  ASSERT_TRUE(peek.status.ok()) << peek.status.error_message();
  for (const char* name : kInboundCounters) EXPECT_TRUE(peek.counters.count(name)) << name;
  // The six inbound counters and two scripted ones. The third scripted entry sets http-in
  // downlink, which is already among the six.
  EXPECT_EQ(peek.counters.size(), 8u);
  EXPECT_EQ(peek.counters["user>>>u@example>>>traffic>>>uplink"], 100);
  EXPECT_EQ(peek.counters["outbound>>>proxy>>>traffic>>>downlink"], 2000);
  EXPECT_EQ(peek.counters["inbound>>>http-in>>>traffic>>>downlink"], 30);

  auto again = stats.query(false);
  EXPECT_EQ(again.counters, peek.counters) << "a read without reset changed the counters";

  auto taken = stats.query(true);
  EXPECT_EQ(taken.counters, peek.counters) << "a resetting read answers the values before the reset";
  auto after = stats.query(false);
  // A reset sets values to zero but keeps the names. The size is asserted first because the loop
  // below would pass on an empty answer.
  ASSERT_EQ(after.counters.size(), 8u);
  for (const auto& [name, value] : after.counters) EXPECT_EQ(value, 0) << name;

  // The pattern matches inside the name, so "socks-in" finds its uplink and its downlink.
  auto filtered = stats.query(false, "socks-in");
  EXPECT_EQ(filtered.counters.size(), 2u);

  // The client's exact request bytes reach the core.
  bool sawClientRequest = false;
  // 1001 is the request in hex: byte 10 is the protobuf tag of field 2 as a varint, and 01 is its
  // value true. An empty pattern is not sent at all. The other queries are logged too, hence the
  // search through all lines.
  for (const QString& line : eventLines(log))
    sawClientRequest |= line.startsWith(QStringLiteral("stats request=1001 reset=1 pattern= answered=8"));
  EXPECT_TRUE(sawClientRequest);
}

TEST(FakeCoreTest, ZeroCountersAreSentWithoutAValueField) {
  CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_LISTEN", "api"}});
  ASSERT_TRUE(waitPort(15490));
  // The full name as a pattern leaves a single counter, so the raw reply can be compared byte for
  // byte.
  auto r = StatsClient().query(false, "inbound>>>api>>>traffic>>>uplink");
  ASSERT_TRUE(r.status.ok());
  // Stat { name = "inbound>>>api>>>traffic>>>uplink" } and nothing else, as a proto3 encoder sends it.
  const std::string name = "inbound>>>api>>>traffic>>>uplink";
  // 0a marks field 1 with a length, first for the Stat and then for its name. The name has 32
  // characters, so the lengths are 34 and 32; both are below 128 and fit in one byte. A zero value
  // sent explicitly would make the reply longer.
  EXPECT_EQ(r.raw, std::string("\x0a") + char(name.size() + 2) + "\x0a" + char(name.size()) + name);
}

TEST(FakeCoreTest, ScriptedTrafficAndTheCostOfEachCall) {
  // FAKE_CORE_API_BYTES is what each statistics call adds to the api inbound, uplink then
  // downlink. FAKE_CORE_STATS_AFTER is traffic that appears after the first answer.
  CoreProcess core(fakeCore(), goodConfig(),
                   {{"FAKE_CORE_LISTEN", "api"},
                    {"FAKE_CORE_API_BYTES", "300,200"},
                    {"FAKE_CORE_STATS_AFTER", "inbound>>>socks-in>>>traffic>>>uplink=5000"}});
  ASSERT_TRUE(waitPort(15490));
  StatsClient stats;
  auto first = stats.query(true);
  EXPECT_EQ(first.counters["inbound>>>api>>>traffic>>>uplink"], 0);
  EXPECT_EQ(first.counters["inbound>>>socks-in>>>traffic>>>uplink"], 0);
  // The first call's 300 and 200 bytes show up only now, since a call is counted after it has been
  // answered. For the same reason the third call finds 300 again although this one resets.
  auto second = stats.query(true);
  EXPECT_EQ(second.counters["inbound>>>api>>>traffic>>>uplink"], 300);
  EXPECT_EQ(second.counters["inbound>>>api>>>traffic>>>downlink"], 200);
  EXPECT_EQ(second.counters["inbound>>>socks-in>>>traffic>>>uplink"], 5000);
  auto third = stats.query(true);
  EXPECT_EQ(third.counters["inbound>>>socks-in>>>traffic>>>uplink"], 0)
      << "the scripted traffic came once only";
  EXPECT_EQ(third.counters["inbound>>>api>>>traffic>>>uplink"], 300);
}

TEST(FakeCoreTest, FailedAndLateCallsResetNothing) {
  // The first statistics call fails and later ones succeed.
  CoreProcess failing(fakeCore(), goodConfig(),
                      {{"FAKE_CORE_LISTEN", "api"},
                       {"FAKE_CORE_STATS_FAIL_CALLS", "1"},
                       {"FAKE_CORE_STATS", "inbound>>>socks-in>>>traffic>>>uplink=42"}});
  ASSERT_TRUE(waitPort(15490));
  StatsClient stats;
  auto r1 = stats.query(true);
  EXPECT_EQ(r1.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  auto r2 = stats.query(true);
  ASSERT_TRUE(r2.status.ok());
  // Still 42 after a failed call that asked for a reset, so traffic is not lost with an answer the
  // client did not get.
  EXPECT_EQ(r2.counters["inbound>>>socks-in>>>traffic>>>uplink"], 42);
  failing.kill();
  ASSERT_TRUE(failing.waitExit());
  // The next core needs the same port. Started too early it would fail as busy, or the following
  // wait could be met by the old one.
  ASSERT_TRUE(waitPort(15490, false));

  CoreProcess late(fakeCore(), goodConfig(),
                   {{"FAKE_CORE_LISTEN", "api"},
                    {"FAKE_CORE_STATS_DELAY_MS", "800"},
                    {"FAKE_CORE_STATS", "inbound>>>socks-in>>>traffic>>>uplink=42"}});
  ASSERT_TRUE(waitPort(15490));
  StatsClient lateStats;
  // The client gives up after 200 ms, while the core answers after 800.
  auto timedOut = lateStats.query(true, {}, 200ms);
  EXPECT_EQ(timedOut.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  std::this_thread::sleep_for(900ms);  // past the core's delay: it must have seen the cancellation
  // If the abandoned call had reset the counters after all, this would read 0 and not 42. The 5
  // second limit leaves ample time for the delay.
  auto slow = lateStats.query(true, {}, 5s);
  ASSERT_TRUE(slow.status.ok()) << slow.status.error_message();
  EXPECT_EQ(slow.counters["inbound>>>socks-in>>>traffic>>>uplink"], 42);
}

TEST(FakeCoreTest, RawResponseBytesAndUnknownMethods) {
  CoreProcess core(fakeCore(), goodConfig(),
                   {{"FAKE_CORE_LISTEN", "api"}, {"FAKE_CORE_STATS_RAW_HEX", "0a 05 0a 03 61"}});
  ASSERT_TRUE(waitPort(15490));
  auto r = StatsClient().query(true);
  // Compared raw because the bytes are no complete message: the first length says 5 and only three
  // bytes follow. The core must send them unchanged.
  EXPECT_EQ(r.raw, std::string("\x0a\x05\x0a\x03\x61", 5));
  // The path names another method of the same service, which the fake core answers as
  // unimplemented.
  auto other = StatsClient("127.0.0.1:15490", "/xray.app.stats.command.StatsService/GetStats").query(false);
  EXPECT_EQ(other.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(FakeCoreTest, ForwardsHttpAndSocksToLoopbackAndCountsTheBytes) {
  LocalHttp target;
  // Large enough that a reply is unlikely to pass in a single read, so the forwarding has to loop.
  const std::string body(50000, 'b');
  target.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  const QString log = eventLog();
  CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_LOG", log}});
  ASSERT_TRUE(waitPort(10809) && waitPort(10808) && waitPort(15490));
  StatsClient stats;
  // Resets the counters, so the sums below cover the four transfers and nothing before them.
  ASSERT_TRUE(stats.query(true).status.ok());
  const std::string where = "127.0.0.1:" + std::to_string(target.port());

  // Four ways to one file: a plain proxy request with the full URL, a CONNECT tunnel, SOCKS with
  // an address, and SOCKS with a name, chosen by the last argument.
  const std::string viaGet = httpProxyGet(10809, "http://" + where + "/file");
  EXPECT_EQ(bodyOf(viaGet), body);
  const std::string viaConnect = httpConnectGet(10809, where, "/file");
  EXPECT_EQ(bodyOf(viaConnect), body);
  auto [code, viaSocks] = socksGet(10808, "127.0.0.1", target.port(), "/file");
  // 0 is the SOCKS reply for success.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(bodyOf(viaSocks), body);
  auto [codeByName, viaSocksName] = socksGet(10808, "localhost", target.port(), "/file", true);
  EXPECT_EQ(codeByName, 0);
  EXPECT_EQ(bodyOf(viaSocksName), body);

  // Two replies went through each inbound, and the sizes compared include the headers, so each sum
  // lies above 100000 bytes.
  auto counted = stats.query(true);
  ASSERT_TRUE(counted.status.ok());
  // Downlink counts exactly what came back through each inbound; uplink at least the requests.
  EXPECT_EQ(counted.counters["inbound>>>http-in>>>traffic>>>downlink"],
            static_cast<int64_t>(viaGet.size() + viaConnect.size()));
  EXPECT_EQ(counted.counters["inbound>>>socks-in>>>traffic>>>downlink"],
            static_cast<int64_t>(viaSocks.size() + viaSocksName.size()));
  // A lower bound only, as the exact size depends on the headers the client helpers send.
  EXPECT_GT(counted.counters["inbound>>>http-in>>>traffic>>>uplink"], 60);
  EXPECT_GT(counted.counters["inbound>>>socks-in>>>traffic>>>uplink"], 60);
  EXPECT_TRUE(eventLines(log).contains(QString::fromStdString("connect http-in " + where)));
}

TEST(FakeCoreTest, NeverForwardsPastLoopback) {
  const QString log = eventLog();
  CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_LOG", log}});
  ASSERT_TRUE(waitPort(10809) && waitPort(10808));
  EXPECT_EQ(httpProxyGet(10809, "http://192.0.2.1:80/").rfind("HTTP/1.1 502", 0), 0u);
  EXPECT_EQ(httpConnectGet(10809, "example.invalid:443", "/").rfind("HTTP/1.1 502", 0), 0u);
  // 2 is the SOCKS code for a connection not allowed by the rules.
  EXPECT_EQ(socksGet(10808, "192.0.2.1", 80, "/").first, 2);
  EXPECT_EQ(socksGet(10808, "example.invalid", 80, "/", true).first, 2);
  EXPECT_TRUE(eventLines(log).contains(QStringLiteral("refuse http-in 192.0.2.1:80")));
  // A loopback port with nobody behind it is a failed connection, not a refusal by rule.
  EXPECT_EQ(socksGet(10808, "127.0.0.1", freePort(), "/").first, 5);
}

TEST(FakeCoreTest, HttpInboundModes) {
  {
    // In this mode the core answers by itself whatever the target is, inside a CONNECT tunnel as
    // well.
    CoreProcess core(fakeCore(), goodConfig(),
                     {{"FAKE_CORE_HTTP_MODE", "reply"},
                      {"FAKE_CORE_HTTP_REPLY_BODY", "<html>portal</html>"},
                      {"FAKE_CORE_HTTP_REPLY_TYPE", "text/html"}});
    ASSERT_TRUE(waitPort(10809));
    const std::string r = httpProxyGet(10809, "http://203.0.113.9/json/?fields=query,country");
    EXPECT_NE(r.find("Content-Type: text/html"), std::string::npos);
    EXPECT_EQ(bodyOf(r), "<html>portal</html>");
    EXPECT_EQ(bodyOf(httpConnectGet(10809, "203.0.113.9:443", "/")), "<html>portal</html>");
  }
  // The next core listens on the same port, so the old one must have let go of it first.
  ASSERT_TRUE(waitPort(10809, false));
  {
    CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_HTTP_MODE", "close"}});
    ASSERT_TRUE(waitPort(10809));
    // An empty string means the connection closed without a single byte of reply.
    EXPECT_EQ(httpProxyGet(10809, "http://127.0.0.1:1/"), "");
  }
  ASSERT_TRUE(waitPort(10809, false));
  {
    CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_HTTP_MODE", "stall"}});
    ASSERT_TRUE(waitPort(10809));
    httplib::Client client("127.0.0.1", 10809);
    // Zero seconds and 300000 microseconds, so the stalled request is given up after 0.3 seconds.
    client.set_read_timeout(0, 300000);
    auto res = client.Get("/");
    EXPECT_FALSE(res) << "a stalled inbound answered";
    // A read error, not a connection error: the port accepted the client and then stayed silent.
    EXPECT_EQ(res.error(), httplib::Error::Read);
  }
}

TEST(FakeCoreTest, FloodedPipesDoNotStopAParentThatDrainsThem) {
  // 512 KB is far more than a Linux pipe holds by default, so a core whose output is not read
  // would block in its writes.
  CoreProcess core(fakeCore(), goodConfig(), {{"FAKE_CORE_FLOOD_KB", "512"}});
  // QProcess reads both pipes; the core gets past its writes and opens its ports.
  ASSERT_TRUE(test::waitUntil([] { return portOpen(10809); }, 10s));
  // What was still in the pipe when the port opened arrives with the next reads.
  EXPECT_TRUE(test::waitUntil([&] { return core.stderrText().size() >= 512 * 1024; }, 5s));
}

}  // namespace
}  // namespace vedovozi::rigs
