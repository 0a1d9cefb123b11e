// Soak: many connect/disconnect cycles against the fake core. Nothing may pile up: open files,
// threads, child processes and resident memory stay within a small bound of what the first cycles
// settled at, and the user's proxy values are exact at the end.
// Cycles: VEDOVOZI_SOAK_CYCLES (default 80, the CTest run); scripts/soak.sh runs 1,000.
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

struct Sample {
  int files = 0;
  int threads = 0;
  int children = 0;
  qint64 rssKb = 0;
};

int entries(const QString& dir) {
  return static_cast<int>(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// Processes whose parent is this one (the core, and any reg or gsettings run still going).
int childProcesses() {
  const QString self = QString::number(::getpid());
  int n = 0;
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (!pid.front().isDigit()) continue;
    QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 1 && fields[1] == self.toLatin1()) ++n;
  }
  return n;
}

qint64 residentKb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

Sample sample() {
  return Sample{entries(QStringLiteral("/proc/self/fd")), entries(QStringLiteral("/proc/self/task")),
                childProcesses(), residentKb()};
}

std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << "files=" << s.files << " threads=" << s.threads << " children=" << s.children
            << " rss=" << s.rssKb << " KB";
}

bool selfCheckDone() {
  return hasLogLine(QStringLiteral("self-check: probe 2 — OK")) ||
         hasLogLine(QStringLiteral("self-check: flipping UI")) || hasLogLine(QStringLiteral("self-check: aborted"));
}

TEST(VpnSoakTest, ConnectDisconnectCyclesLeaveNothingBehind) {
  const int cycles = qEnvironmentVariableIsSet("VEDOVOZI_SOAK_CYCLES")
                         ? qEnvironmentVariableIntValue("VEDOVOZI_SOAK_CYCLES")
                         : 80;
  ASSERT_GE(cycles, 20);
  // Resident memory grows over the first few dozen cycles (allocator arenas, library caches) and
  // then stays put; the bounds apply from there.
  const int warmUp = std::min(50, cycles / 2);
  const QByteArray user = userRegistry(UserProxy::disabledWithServer);
  setRegistry(user);
  Rig rig = makeRig();
  CoreEnv core;
  VpnService service(rig.options);

  Sample base;
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < cycles; ++i) {
    VpnLog::resetForTests();
    test::await(service.connect(testNode()));
    ASSERT_TRUE(service.isConnected()) << "cycle " << i;
    // Every other cycle waits for the self-check; the others disconnect while it runs.
    if (i % 2 == 0) {
      ASSERT_TRUE(test::waitUntil(selfCheckDone, 15s)) << "cycle " << i;
    }
    test::await(service.disconnect());
    ASSERT_FALSE(service.isConnected()) << "cycle " << i;
    ASSERT_EQ(registry(), user) << "cycle " << i;
    if ((i + 1) % 100 == 0 || (cycles <= 200 && (i + 1) % 20 == 0))
      std::cout << "[ measure  ] cycle " << i + 1 << ": " << sample() << std::endl;
    if (i + 1 == warmUp) {
      test::waitUntil([] { return childProcesses() == 0; }, 5s);
      base = sample();
      std::cout << "[ measure  ] after " << warmUp << " cycles: " << base << std::endl;
    }
  }
  ASSERT_TRUE(test::waitUntil([] { return childProcesses() == 0; }, 5s)) << sample();
  const Sample end = sample();
  std::cout << "[ measure  ] after " << cycles << " cycles (" << clock.elapsed() / 1000
            << " s): " << end << std::endl;

  EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user));
  EXPECT_TRUE(configFiles(rig.tempDir).isEmpty());
  EXPECT_EQ(end.children, 0);
  // Small bounds over the settled state: a leak of one file or thread per cycle, or of more than
  // 8 KB per cycle over a long run, breaks them.
  EXPECT_LE(end.files, base.files + 2) << "base " << base;
  EXPECT_LE(end.threads, base.threads + 2) << "base " << base;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back (its quarantine) and so grows by design; its leak
  // check at exit stands in for this bound there.
#else
  EXPECT_LE(end.rssKb, base.rssKb + std::max<qint64>(8 * 1024, 8 * (cycles - warmUp))) << "base " << base;
#endif
}

}  // namespace
}  // namespace vedovozi
