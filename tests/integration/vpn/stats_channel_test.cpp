// The statistics channel through its plug-in (bin/data/stats_channel.so, as the client finds it):
// failed calls end with gRPC's status, and a call still ends after its channel has been let go.
// (Calls against a core that answers are covered by the engine and usage tests.)
#include <gtest/gtest.h>

#include "app/services/vpn/stats_channel.h"
#include "app/services/vpn/usage_stats.h"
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
    ASSERT_NE(channel, nullptr) << "the plug-in did not load from "
                                << StatsChannel::pluginPath().toStdString();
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

}  // namespace
}  // namespace vedovozi
