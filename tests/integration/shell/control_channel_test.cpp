// The application's answers on the control channel, through the same messenger the host uses.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/services/vpn_log.h"
#include "app/shell/control_channel.h"
#include "app/shell/messenger.h"
#include "tests/integration/shell/vpn_stand_in.h"
#include "tests/support/test_env.h"

#include <qcoro/qcorotimer.h>

namespace vedovozi {
namespace {

// One row: the phase set before the message, the bytes sent, the exact bytes expected back, and
// whether the log must show a disconnect request.
struct Exchange {
  VpnPhase phase;
  const char* message;
  const char* answer;
  bool disconnects;
};

class ControlChannelAnswers : public ::testing::TestWithParam<Exchange> {};

// The answer as the host receives it: delivered later, as bytes.
std::optional<QByteArray> ask(Messenger& messenger, const QByteArray& message) {
  // The outer optional tells whether the callback has run, the inner one whether it brought a
  // payload. A single optional could not tell "no answer yet" from "answered without a payload".
  std::optional<std::optional<QByteArray>> answer;
  messenger.deliver(kControlChannel, message,
                    [&answer](std::optional<QByteArray> a) { answer = std::move(a); });
  // Delivery only starts the exchange. A caller must be ready for the callback to come later,
  // which is why the wait follows.
  EXPECT_FALSE(answer.has_value()) << "answered before deliver returned";
  EXPECT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
  // A timeout, already reported by the check above, also ends as nullopt.
  return answer.value_or(std::nullopt);
}

TEST_P(ControlChannelAnswers, AnswerExactlyTheTwoMessages) {
  const Exchange& e = GetParam();
  // The log is shared by the tests in this process, so an older disconnect entry left in it would
  // spoil the search below.
  VpnLog::resetForTests();
  VpnService vpn(test::standInOptions());
  vpn._update(test::statusIn(e.phase));
  Messenger messenger;
  installControlChannel(messenger, vpn);

  const std::optional<QByteArray> answer = ask(messenger, QByteArray(e.message));
  // An unknown message still gets a payload, an empty one. This must stop the test on failure
  // because the next line dereferences the answer.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, QByteArray(e.answer));
  const bool disconnectLogged = VpnLog::dump().contains(QLatin1String("disconnect: requested (phase="));
  EXPECT_EQ(disconnectLogged, e.disconnects);
  if (e.disconnects) {
    EXPECT_EQ(vpn.status().phase, VpnPhase::disconnected);
    EXPECT_TRUE(VpnLog::dump().contains(QLatin1String("disconnect: done")));
  } else {
    EXPECT_EQ(vpn.status().phase, e.phase) << "the message must change nothing";
  }
}

// For check_vpn only the disconnected phase gives "not_connected"; a connection being set up or
// taken down counts as connected. Disconnecting while already disconnected answers normally but
// logs no request. The remaining rows differ in case, blanks, a byte order mark or a stray byte,
// and show that matching is exact. The mark is a separate literal because the "c" after it would
// otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlChannelAnswers,
    ::testing::Values(Exchange{VpnPhase::disconnected, "check_vpn", "not_connected", false},
                      Exchange{VpnPhase::connecting, "check_vpn", "connected", false},
                      Exchange{VpnPhase::connected, "check_vpn", "connected", false},
                      Exchange{VpnPhase::disconnecting, "check_vpn", "connected", false},
                      Exchange{VpnPhase::disconnected, "disconnect_vpn", "disconnected", false},
                      Exchange{VpnPhase::connected, "disconnect_vpn", "disconnected", true},
                      Exchange{VpnPhase::connecting, "disconnect_vpn", "disconnected", true},
                      Exchange{VpnPhase::connected, "CHECK_VPN", "", false},
                      Exchange{VpnPhase::connected, "Check_vpn", "", false},
                      Exchange{VpnPhase::connected, " check_vpn", "", false},
                      Exchange{VpnPhase::connected, "check_vpn ", "", false},
                      Exchange{VpnPhase::connected, "check_vpn\n", "", false},
                      Exchange{VpnPhase::connected,
                               "\xef\xbb\xbf"
                               "check_vpn",
                               "", false},
                      Exchange{VpnPhase::connected, "check_vpn\xff", "", false},
                      Exchange{VpnPhase::connected, "Disconnect_vpn", "", false},
                      Exchange{VpnPhase::connected, "disconnect_vpn ", "", false},
                      Exchange{VpnPhase::connected, "status", "", false},
                      Exchange{VpnPhase::connected, "", "", false}));

// Both directions are covered: the handler works with QString, while the caller sends and receives
// UTF-8 bytes.
TEST(ControlChannel, NonAsciiTextArrivesAsUtf8) {
  Messenger messenger;
  QString seen;
  messenger.setHandler(kControlChannel, [&seen](QString message) -> QCoro::Task<QString> {
    seen = message;
    co_return QStringLiteral("é✓");
  });
  const auto answer = ask(messenger, QStringLiteral("grüß dich ✓").toUtf8());
  EXPECT_EQ(seen, QStringLiteral("grüß dich ✓"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, QStringLiteral("é✓").toUtf8());
}

TEST(ControlChannel, NoHandlerGivesNoPayload) {
  Messenger messenger;
  // Without a handler the callback still runs, but with nullopt, unlike the empty payload given
  // for an unknown message.
  EXPECT_EQ(ask(messenger, "check_vpn"), std::nullopt);
}

TEST(ControlChannel, AFailingHandlerIsReportedAndAnswersEmpty) {
  Messenger messenger;
  QString reportedChannel;
  QString reportedError;
  messenger.setFailureReport([&](const QString& channel, std::exception_ptr error) {
    reportedChannel = channel;
    try {
      // An exception_ptr cannot be inspected directly, so it is thrown again to reach the error
      // text.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reportedError = errorText(e);
    }
  });
  messenger.setHandler(kControlChannel, [](QString) -> QCoro::Task<QString> {
    throw AppException(QStringLiteral("disconnect broke"));
    // This is never reached, but a co_return in the body makes the lambda a coroutine, so the
    // exception travels in its task and does not leave the call itself.
    co_return QString();
  });
  const auto answer = ask(messenger, "disconnect_vpn");
  ASSERT_TRUE(answer.has_value());
  // The caller sees a failure as an empty payload; the cause goes only to the failure report.
  EXPECT_TRUE(answer->isEmpty());
  EXPECT_EQ(reportedChannel, kControlChannel);
  EXPECT_EQ(reportedError, QStringLiteral("Exception: disconnect broke"));
}

TEST(ControlChannel, ChecksAnswerWhileADisconnectIsStillRunning) {
  // A slow disconnect: the handler for check_vpn does not wait for it.
  Messenger messenger;
  bool release = false;
  messenger.setHandler(kControlChannel, [&release](QString message) -> QCoro::Task<QString> {
    if (message == QLatin1String("disconnect_vpn")) {
      // The handler suspends here before its first look at the flag, so the disconnect cannot
      // finish in one go.
      co_await QCoro::sleepFor(std::chrono::milliseconds(1));
      while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
      co_return QStringLiteral("disconnected");
    }
    co_return QStringLiteral("connected");
  });
  std::optional<QByteArray> slow;
  messenger.deliver(kControlChannel, "disconnect_vpn", [&slow](std::optional<QByteArray> a) { slow = a; });
  // The wait inside this call lets both handlers progress, yet only the check may finish, because
  // the flag is still false.
  EXPECT_EQ(ask(messenger, "check_vpn"), QByteArray("connected"));
  EXPECT_FALSE(slow.has_value());
  // The slow handler refers to this local flag, so it is released and awaited before the test
  // returns.
  release = true;
  EXPECT_TRUE(test::waitUntil([&] { return slow.has_value(); }));
  EXPECT_EQ(slow.value_or(QByteArray()), QByteArray("disconnected"));
}

}  // namespace
}  // namespace vedovozi
