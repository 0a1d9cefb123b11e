// The statistics channel (gRPC over Qt's HTTP/2): against the real cores it meets (the xray adapter,
// v2ray itself behind it, the fake core's gRPC server) answers and refusals arrive with their
// status from headers or trailers; failed connections end with gRPC's status, and a call still ends
// after its channel has been let go.
#include <gtest/gtest.h>

#include "app/services/vpn/stats_channel.h"
#include "app/services/vpn/usage_stats.h"
#include "tests/integration/rigs/rig_util.h"
#include "tests/support/test_env.h"

#include <QFutureWatcher>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <memory>
#include <vector>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;

std::string loopbackTarget(int port) {
  return "ipv4:127.0.0.1:" + std::to_string(port);
}

// Accepts connections and never says a word, so a call can only end by its deadline.
class SilentServer {
 public:
  SilentServer() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = _server.nextPendingConnection()) _held.push_back(s);
    });
  }
  int port() const { return _server.serverPort(); }

 private:
  QTcpServer _server;
  std::vector<QTcpSocket*> _held;
};

bool finished(const QFuture<StatsChannel::Reply>& future, std::chrono::milliseconds within) {
  return test::waitUntil([&] { return future.isFinished(); }, within);
}

TEST(StatsChannel, FailedCallsEndWithTheirGrpcStatus) {
  SilentServer silent;
  struct Case {
    const char* what;
    int port;
    std::chrono::milliseconds deadline;
    int code;
  };
  const Case cases[] = {
      {"nothing listens", test::freeLoopbackPort(), 5000ms, 14 /* UNAVAILABLE */},
      {"the peer never answers", silent.port(), 300ms, 4 /* DEADLINE_EXCEEDED */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = loopbackTarget(c.port);
    std::shared_ptr<StatsChannel> channel = StatsChannel::open(target.c_str(), 60s);
    ASSERT_NE(channel, nullptr);
    QFuture<StatsChannel::Reply> future = channel->call(kQueryStatsMethod, _queryStatsRequest(), c.deadline);
    ASSERT_TRUE(finished(future, 10s));
    const StatsChannel::Reply reply = future.result();
    EXPECT_EQ(reply.code, c.code) << reply.message.toStdString();
    EXPECT_FALSE(reply.message.isEmpty());
    EXPECT_TRUE(reply.bytes.isEmpty());
  }
}

TEST(StatsChannel, ACallInFlightEndsAfterItsChannelIsClosed) {
  SilentServer silent;
  const std::string target = loopbackTarget(silent.port());
  std::shared_ptr<StatsChannel> channel = StatsChannel::open(target.c_str(), 60s);
  ASSERT_NE(channel, nullptr);
  QFuture<StatsChannel::Reply> first = channel->call(kQueryStatsMethod, _queryStatsRequest(), 300ms);
  QFuture<StatsChannel::Reply> second = channel->call(kQueryStatsMethod, _peekStatsRequest(), 300ms);
  channel.reset();
  for (QFuture<StatsChannel::Reply>* f : {&first, &second}) {
    ASSERT_TRUE(finished(*f, 10s));
    EXPECT_NE(f->result().code, 0);
  }
}

StatsChannel::Reply callAndWait(const std::string& target, const char* method, const QByteArray& request,
                                std::chrono::milliseconds deadline = 5s) {
  std::shared_ptr<StatsChannel> channel = StatsChannel::open(target.c_str(), 60s);
  if (!channel) return {-1, QStringLiteral("no channel"), {}};
  QFuture<StatsChannel::Reply> future = channel->call(method, request, deadline);
  if (!finished(future, deadline + 5s)) return {-1, QStringLiteral("the call never ended"), {}};
  return future.result();
}

TEST(StatsChannel, OpensOnlyAddressTargets) {
  EXPECT_NE(StatsChannel::open("ipv4:127.0.0.1:15490", 60s), nullptr);
  EXPECT_NE(StatsChannel::open("127.0.0.1:15490", 60s), nullptr);
  for (const char* bad : {"", "ipv4:127.0.0.1", "127.0.0.1:0", "127.0.0.1:15490/x", "dns:///localhost"})
    EXPECT_EQ(StatsChannel::open(bad, 60s), nullptr) << bad;
}

// The fake core's gRPC server (grpc++): a success with counters, a scripted failure and an unknown
// method (both trailers-only), and an answer later than the deadline.
TEST(StatsChannel, TheFakeCoresAnswersAndRefusals) {
  struct Case {
    const char* what;
    std::map<QString, QString> env;
    const char* method;
    std::chrono::milliseconds deadline;
    int code;
    const char* message;  // contained in the reply's message
    std::pair<qint64, qint64> counted;
  };
  const std::map<QString, QString> stats = {
      {"FAKE_CORE_STATS",
       "user>>>u@example>>>traffic>>>uplink=100,outbound>>>proxy>>>traffic>>>downlink=2000,"
       "inbound>>>api>>>traffic>>>downlink=7"}};
  const Case cases[] = {
      {"counters", stats, kQueryStatsMethod, 5000ms, 0, "", {100, 2000}},
      {"a scripted failure",
       {{"FAKE_CORE_STATS_FAIL_CALLS", "-1"}, {"FAKE_CORE_STATS_FAIL_CODE", "8"}},
       kQueryStatsMethod,
       5000ms,
       8 /* RESOURCE_EXHAUSTED */,
       "scripted failure",
       {}},
      {"an unknown method", {}, "/xray.app.stats.command.StatsService/Nope", 5000ms, 12 /* UNIMPLEMENTED */,
       "unknown method", {}},
      {"an answer after the deadline", {{"FAKE_CORE_STATS_DELAY_MS", "1500"}}, kQueryStatsMethod, 300ms,
       4 /* DEADLINE_EXCEEDED */, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<QString, QString> env = c.env;
    env[QStringLiteral("FAKE_CORE_LISTEN")] = QStringLiteral("api");
    rigs::CoreProcess core(test::binDir() + QStringLiteral("/fake-core"),
                           rigs::writeConfig(rigs::clientConfig(rigs::Json{{"protocol", "freedom"}})), env);
    ASSERT_TRUE(rigs::waitPort(15490)) << core.stderrText().toStdString();
    const StatsChannel::Reply reply = callAndWait(kStatsTarget, c.method, _queryStatsRequest(), c.deadline);
    EXPECT_EQ(reply.code, c.code) << reply.message.toStdString();
    EXPECT_TRUE(reply.message.contains(QLatin1String(c.message))) << reply.message.toStdString();
    if (c.code == 0) {
      EXPECT_EQ(_parseStatsResponse(reply.bytes), c.counted);
    }
    core.terminate();
    ASSERT_TRUE(core.waitExit());
    ASSERT_TRUE(rigs::waitPort(15490, false));
  }
}

// The real adapter over Debian's v2ray (the adapter's own gRPC server in front, v2ray's Go server
// behind it under its own service name), with traffic counted between two calls.
TEST(StatsChannel, TheRealCoresAnswers) {
  const std::optional<QString> v2ray = rigs::v2rayPath();
  if (!v2ray) GTEST_SKIP() << "v2ray is not installed";
  const QString kept = test::freshDir(QStringLiteral("kept")) + QStringLiteral("/rewritten.json");
  // A node that is not there: the statistics service answers all the same.
  const rigs::Json outbound = {
      {"protocol", "shadowsocks"},
      {"settings",
       {{"servers", rigs::Json::array({rigs::Json{{"address", "127.0.0.1"},
                                                  {"port", rigs::freePort()},
                                                  {"method", "aes-128-gcm"},
                                                  {"password", "stats-channel-test"}}})}}}};
  rigs::CoreProcess core(test::binDir() + QStringLiteral("/xray-adapter/xray"),
                         rigs::writeConfig(rigs::clientConfig(outbound)), {{"XRAY_ADAPTER_KEEP_CONFIG", kept}});
  ASSERT_TRUE(rigs::waitPort(15490)) << core.stderrText().toStdString();

  const StatsChannel::Reply first = callAndWait(kStatsTarget, kQueryStatsMethod, _queryStatsRequest());
  ASSERT_EQ(first.code, 0) << first.message.toStdString();
  // The inbound counters are there from the start; nothing but the channel's own calls was counted.
  EXPECT_TRUE(first.bytes.contains("inbound>>>http-in>>>traffic>>>uplink")) << first.bytes.toHex().toStdString();
  EXPECT_EQ(_parseStatsResponse(first.bytes), (std::pair<qint64, qint64>{0, 0}));

  // Traffic into the HTTP inbound (refused onwards: the node is not there) is counted.
  rigs::httpProxyGet(10809, "http://127.0.0.1:9/");
  const StatsChannel::Reply second = callAndWait(kStatsTarget, kQueryStatsMethod, _peekStatsRequest());
  ASSERT_EQ(second.code, 0) << second.message.toStdString();
  EXPECT_GT(_parseStatsResponse(second.bytes).first, 0);

  const StatsChannel::Reply unknown =
      callAndWait(kStatsTarget, "/xray.app.stats.command.StatsService/Nope", _queryStatsRequest());
  EXPECT_EQ(unknown.code, 12 /* UNIMPLEMENTED */) << unknown.message.toStdString();

  // v2ray's own server, where the adapter moved it.
  const rigs::Json rewritten = rigs::Json::parse(test::readFile(kept).toStdString());
  const std::string v2rayTarget = "127.0.0.1:" + std::to_string(rewritten["inbounds"][2]["port"].get<int>());
  const StatsChannel::Reply direct = callAndWait(
      v2rayTarget, "/v2ray.core.app.stats.command.StatsService/QueryStats", _peekStatsRequest());
  ASSERT_EQ(direct.code, 0) << direct.message.toStdString();
  EXPECT_GT(_parseStatsResponse(direct.bytes).first, 0);
  const StatsChannel::Reply directUnknown =
      callAndWait(v2rayTarget, "/v2ray.core.app.stats.command.StatsService/Nope", _peekStatsRequest());
  EXPECT_EQ(directUnknown.code, 12 /* UNIMPLEMENTED */) << directUnknown.message.toStdString();
}

}  // namespace
}  // namespace vedovozi
