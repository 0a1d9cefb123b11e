// The persisted per-account queue of usage not yet reported.
#include "app/services/vpn/usage_meter.h"

#include "app/platform/preferences.h"
#include "app/services/vpn/vpn_backend.h"
#include "tests/support/test_env.h"

#include <QList>

#include <gtest/gtest.h>

#include <stdexcept>

namespace vedovozi {
namespace {

class ScriptedBackend : public VpnBackend {
 public:
  QString signedIn;
  int failures = 0;
  QList<std::pair<qint64, qint64>> reports;
  QCoro::Task<void> registerDevice() override { co_return; }
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override {
    if (failures > 0) {
      --failures;
      throw std::runtime_error("backend down");
    }
    reports.append({up, down});
    co_return;
  }
  QString account() const override { return signedIn; }
};

TEST(UsageQueueTest, ReportsOnlyForTheSignedInAccountAndKeepsWhatFailsAcrossRestarts) {
  const QString file = test::freshDir(QStringLiteral("usage")) + QStringLiteral("/p.ini");
  auto backend = std::make_shared<ScriptedBackend>();
  const QString ada = QStringLiteral("https://api.example ada@example.com");
  const QString bob = QStringLiteral("https://api.example bob@example.com");
  {
    auto queue = std::make_shared<UsageQueue>(Preferences::openFile(file), backend);
    queue->add(ada, 100, 200);
    queue->add(bob, 7, 0);
    backend->signedIn = bob;
    backend->failures = 1;
    test::await(queue->report(ada));  // not signed in: it waits
    test::await(queue->report(bob));  // fails: back in the queue
    EXPECT_TRUE(backend->reports.isEmpty());
    EXPECT_EQ(queue->pending(ada), (std::pair<qint64, qint64>{100, 200}));
    EXPECT_EQ(queue->pending(bob), (std::pair<qint64, qint64>{7, 0}));
  }
  // A restart loses nothing.
  auto queue = std::make_shared<UsageQueue>(Preferences::openFile(file), backend);
  EXPECT_EQ(queue->pending(bob), (std::pair<qint64, qint64>{7, 0}));
  test::await(queue->report(bob));
  backend->signedIn = ada;
  test::await(queue->report(ada));
  EXPECT_EQ(backend->reports, (QList<std::pair<qint64, qint64>>{{7, 0}, {100, 200}}));
  EXPECT_EQ(queue->pending(ada), (std::pair<qint64, qint64>{0, 0}));
  EXPECT_FALSE(Preferences::openFile(file)->contains(QString::fromLatin1(kPendingUsageKey)));
}

}  // namespace
}  // namespace vedovozi
