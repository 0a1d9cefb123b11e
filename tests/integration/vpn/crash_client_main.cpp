// The client side of the crash test: connects with the settings the test gives it, prints
// "connected core=<pid>" once the self-check is done, and waits to be killed with SIGKILL.
// A program of its own rather than a test, so that it does not take the machine-wide core-ports
// lock, which the test that starts it holds for it.
//   VEDOVOZI_CRASH_PREFS      preferences file (the crash record goes there)
//   VEDOVOZI_CRASH_TEMP       temporary folder (the core's configuration file goes there)
//   VEDOVOZI_CRASH_CORE       the core to start (default: the fake core)
//   VEDOVOZI_CRASH_NODE_PORT  a loopback Shadowsocks node on this port (password "crash-secret");
//                             default: the fake core's test node
//   VEDOVOZI_CRASH_PROXY      "gsettings" or "reg" (default)
//   VEDOVOZI_FAKE_STATE_DIR, FAKE_CORE_*, XRAY_ADAPTER_*, PATH: as the test sets them (fake reg
//   state, core log, the real gsettings' wrapper first on PATH)
#include "app/platform/preferences.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>

#include <cstdio>

using namespace vedovozi;

int main(int argc, char** argv) {
  // A sandbox of its own for everything else, with the test's fake registry and PATH kept.
  const QByteArray state = qgetenv("VEDOVOZI_FAKE_STATE_DIR");
  const QByteArray path = qgetenv("PATH");
  test::isolateProcess();
  qputenv("VEDOVOZI_FAKE_STATE_DIR", state);
  qputenv("PATH", path);
  QCoreApplication app(argc, argv);
  const QString prefs = qEnvironmentVariable("VEDOVOZI_CRASH_PREFS");
  const QString temp = qEnvironmentVariable("VEDOVOZI_CRASH_TEMP");
  if (prefs.isEmpty() || temp.isEmpty() || qEnvironmentVariableIsEmpty("VEDOVOZI_FAKE_STATE_DIR")) {
    std::fprintf(stderr, "crash client: VEDOVOZI_CRASH_PREFS, VEDOVOZI_CRASH_TEMP and "
                         "VEDOVOZI_FAKE_STATE_DIR must be set\n");
    return 2;
  }
  const bool gsettings = qEnvironmentVariable("VEDOVOZI_CRASH_PROXY") == QLatin1String("gsettings");
  vpntest::Rig rig = vpntest::makeRig(gsettings ? SystemProxyKind::gsettings : SystemProxyKind::reg);
  rig.options.preferences = Preferences::openFile(prefs);
  rig.options.tempDir = temp;
  if (!qEnvironmentVariableIsEmpty("VEDOVOZI_CRASH_CORE"))
    rig.options.corePath = qEnvironmentVariable("VEDOVOZI_CRASH_CORE");
  const int nodePort = qEnvironmentVariableIntValue("VEDOVOZI_CRASH_NODE_PORT");
  const VpnNode node = nodePort > 0 ? vpntest::loopbackNode(nodePort, "crash-secret") : vpntest::testNode();
  VpnService service(rig.options);
  try {
    test::await(service.connect(node));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash client: connect failed: %s\n%s\n", e.what(),
                 vpntest::logLines().join(QLatin1Char('\n')).toUtf8().constData());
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
  std::printf("connected core=%lld\n", static_cast<long long>(service.inspect().corePid));
  std::fflush(stdout);
  return app.exec();  // until SIGKILL
}
