// The client side of the crash test: connects through the fake core with the settings the test
// gives it, prints "connected" once the self-check is done, and waits to be killed with SIGKILL.
// A program of its own rather than a test, so that it does not take the machine-wide core-ports
// lock, which the test that starts it holds for it.
//   VEDOVOZI_CRASH_PREFS  preferences file (the crash record goes there)
//   VEDOVOZI_CRASH_TEMP   temporary folder (the core's configuration file goes there)
//   VEDOVOZI_FAKE_STATE_DIR, FAKE_CORE_*, PATH: as the test sets them (fake reg state, core log)
#include "app/platform/preferences.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>

#include <cstdio>

using namespace vedovozi;

int main(int argc, char** argv) {
  // A sandbox of its own for everything else, with the test's fake registry kept.
  const QByteArray state = qgetenv("VEDOVOZI_FAKE_STATE_DIR");
  test::isolateProcess();
  qputenv("VEDOVOZI_FAKE_STATE_DIR", state);
  QCoreApplication app(argc, argv);
  const QString prefs = qEnvironmentVariable("VEDOVOZI_CRASH_PREFS");
  const QString temp = qEnvironmentVariable("VEDOVOZI_CRASH_TEMP");
  if (prefs.isEmpty() || temp.isEmpty() || qEnvironmentVariableIsEmpty("VEDOVOZI_FAKE_STATE_DIR")) {
    std::fprintf(stderr, "crash client: VEDOVOZI_CRASH_PREFS, VEDOVOZI_CRASH_TEMP and "
                         "VEDOVOZI_FAKE_STATE_DIR must be set\n");
    return 2;
  }
  vpntest::Rig rig = vpntest::makeRig();
  rig.options.preferences = Preferences::openFile(prefs);
  rig.options.tempDir = temp;
  VpnService service(rig.options);
  try {
    test::await(service.connect(vpntest::testNode()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash client: connect failed: %s\n", e.what());
    return 1;
  }
  const bool checked = test::waitUntil(
      [] {
        return vpntest::hasLogLine(QStringLiteral("self-check: probe 2 — OK")) ||
               vpntest::hasLogLine(QStringLiteral("self-check: flipping UI"));
      },
      std::chrono::seconds(30));
  if (!checked || !service.isConnected()) {
    std::fprintf(stderr, "crash client: not connected after the self-check\n%s\n",
                 vpntest::logLines().join(QLatin1Char('\n')).toUtf8().constData());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  return app.exec();  // until SIGKILL
}
