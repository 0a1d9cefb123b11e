// One running program per user: a second claim finds the first, and learns its process id (which
// a second start on Windows passes its foreground right to before asking for the window).
#include <gtest/gtest.h>

#include "runner/single_instance.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QUuid>

namespace vedovozi {
namespace {

using host::SingleInstance;

TEST(SingleInstance, ASecondClaimHandsOverAndNamesTheFirstProcess) {
  const QString key = QStringLiteral("vedovozi-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
  SingleInstance first(key);
  ASSERT_TRUE(first.claim());
  int requests = 0;
  QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++requests; });

  // The first answers on this thread's event loop, which the second's blocking claim does not
  // run: the hand-over is seen by the second as sent, and by the first once its loop runs.
  SingleInstance second(key);
  EXPECT_FALSE(second.claim(1000));
  EXPECT_TRUE(second.handedOver());
  EXPECT_EQ(second.firstProcessId(), QCoreApplication::applicationPid());
  EXPECT_TRUE(test::waitUntil([&] { return requests == 1; }));
}

}  // namespace
}  // namespace vedovozi
