// The real host program as a process: it shows its window, hands a second start over to the
// first, ends cleanly on a termination signal and refuses to run without its library.
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace vedovozi {
namespace {

QString hostProgram() {
  return test::binDir() + QStringLiteral("/revididi_voduzi");
}

// A host process with its diagnostics on, headless, its own HOME (so its own single-instance key).
class Host {
 public:
  explicit Host(const QString& home, const QString& program = hostProgram()) {
    test::storeClosedServerUrl();  // the start-up update check stays off the developer's port
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("VEDOVOZI_HOST_TRACE"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setProgram(program);
    process.start();
  }
  ~Host() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  bool waitFor(const QString& line, int ms = 20000) {
    return test::waitUntil(
        [&] {
          output += process.readAllStandardError();
          return output.contains(line.toUtf8());
        },
        std::chrono::milliseconds(ms));
  }
  QProcess process;
  QByteArray output;
};

TEST(HostProgram, ShowsItsWindowAndEndsCleanlyOnTermination) {
  const QString home = test::freshDir(QStringLiteral("home-a"));
  Host host(home);
  ASSERT_TRUE(host.waitFor(QStringLiteral("host: window shown at first frame"))) << host.output.toStdString();
  host.process.terminate();  // SIGTERM
  ASSERT_TRUE(host.process.waitForFinished(15000));
  EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.process.exitCode(), 0);
}

#ifdef Q_OS_LINUX
// The client speaks to the core's statistics service without gRPC's library: nothing of it (nor of a
// plug-in once made for it) is mapped at the first screen.
TEST(HostProgram, MapsNothingOfTheStatisticsChannelBeforeAConnection) {
  Host host(test::freshDir(QStringLiteral("home-maps")));
  ASSERT_TRUE(host.waitFor(QStringLiteral("host: window shown at first frame"))) << host.output.toStdString();
  const QByteArray maps = test::readFile(QStringLiteral("/proc/%1/maps").arg(host.process.processId()));
  ASSERT_FALSE(maps.isEmpty());
  for (const char* library : {"stats_channel", "libgrpc", "libabsl", "libprotobuf"})
    EXPECT_FALSE(maps.contains(library)) << library << " is mapped";
}
#endif

TEST(HostProgram, ASecondStartHandsOverToTheFirst) {
  const QString home = test::freshDir(QStringLiteral("home-b"));
  Host first(home);
  ASSERT_TRUE(first.waitFor(QStringLiteral("host: window shown at first frame")))
      << first.output.toStdString();

  Host second(home);
  ASSERT_TRUE(second.process.waitForFinished(15000));
  second.output += second.process.readAllStandardError();
  EXPECT_EQ(second.process.exitCode(), 0);
  EXPECT_TRUE(second.output.contains("host: second start handed over")) << second.output.toStdString();
  EXPECT_FALSE(second.output.contains("window shown")) << "the second start opened a window";
  EXPECT_TRUE(first.waitFor(QStringLiteral("host: another start asked for the window")));
  EXPECT_EQ(first.process.state(), QProcess::Running);

  // Another user (another HOME) is not handed over.
  Host other(test::freshDir(QStringLiteral("home-c")));
  EXPECT_TRUE(other.waitFor(QStringLiteral("host: window shown at first frame")))
      << other.output.toStdString();
}

TEST(HostProgram, EndsWithOneWithoutItsLibrary) {
  const QString dir = test::freshDir(QStringLiteral("lonely"));
  const QString copy = dir + QStringLiteral("/revididi_voduzi");
  ASSERT_TRUE(QFile::copy(hostProgram(), copy));
  QFile::setPermissions(copy, QFile::permissions(hostProgram()));
  Host host(test::freshDir(QStringLiteral("home-d")), copy);
  ASSERT_TRUE(host.process.waitForFinished(15000));
  EXPECT_EQ(host.process.exitCode(), 1);
  EXPECT_FALSE(host.process.readAllStandardError().contains("window shown"));
}

}  // namespace
}  // namespace vedovozi
