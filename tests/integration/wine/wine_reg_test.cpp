// The client's reg paths against the real reg program: the system proxy's backup, apply and
// restore, and the device identity's MachineGuid query, with `reg` on PATH being a wrapper around
// `wine reg` in a Wine prefix made for this test. The fake reg of the other tests mimics the
// program's output; this proves the argument lists and the parsing against the program itself.
//
// Without wine the test is skipped, unless VEDOVOZI_REQUIRE_WINE is set (CI sets it).
#include "app/platform/autostart.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/device_identity.h"
#include "app/services/vpn/vpn_service.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

const QString kInternetSettings =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
const QString kCryptography = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography");

struct Wine {
  QString skipReason;
  QString prefix;
  QString binDir;  // holds the `reg` wrapper
  QProcessEnvironment env;
};

Wine& wine() {
  static Wine w;
  return w;
}

struct RegResult {
  int exitCode = -1;
  QString output;
};

// reg run through the wrapper, as the client runs it (found on PATH).
RegResult reg(const QStringList& args) {
  QProcess p;
  p.setProcessEnvironment(wine().env);
  p.start(wine().binDir + QStringLiteral("/reg"), args);
  RegResult r;
  if (!p.waitForFinished(60000)) return r;
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.output = QString::fromLocal8Bit(p.readAllStandardOutput());
  return r;
}

// One value as reg prints it for "/v NAME": the data after the type column; nothing when absent.
std::optional<QString> value(const QString& key, const QString& name, const QString& type) {
  const RegResult r = reg({QStringLiteral("query"), key, QStringLiteral("/v"), name});
  if (r.exitCode != 0) return std::nullopt;
  const QRegularExpression line(QStringLiteral("^    ") + QRegularExpression::escape(name) +
                                    QStringLiteral("    ") + type + QStringLiteral("    (.*?)\\r?$"),
                                QRegularExpression::MultilineOption);
  const QRegularExpressionMatch m = line.match(r.output);
  if (!m.hasMatch()) {
    ADD_FAILURE() << "unexpected reg output: " << r.output.toStdString();
    return std::nullopt;
  }
  return m.captured(1);
}

class WineReg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Wine& w = wine();
    const QString winePath = QStandardPaths::findExecutable(QStringLiteral("wine"));
    if (winePath.isEmpty()) {
      w.skipReason = QStringLiteral("wine is not installed");
      return;
    }
    w.prefix = test::freshDir(QStringLiteral("wineprefix"));
    w.binDir = test::freshDir(QStringLiteral("winebin"));
    // No display, no downloads (.NET, HTML engine), no desktop menu entries.
    w.env = QProcessEnvironment::systemEnvironment();
    w.env.insert(QStringLiteral("WINEPREFIX"), w.prefix);
    w.env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    w.env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml=;winemenubuilder.exe=d"));
    w.env.remove(QStringLiteral("DISPLAY"));
    w.env.remove(QStringLiteral("WAYLAND_DISPLAY"));

    QProcess boot;
    boot.setProcessEnvironment(w.env);
    boot.start(QStringLiteral("wineboot"), {QStringLiteral("-i")});
    if (!boot.waitForFinished(180000) || boot.exitCode() != 0) {
      w.skipReason = QStringLiteral("wineboot could not make a prefix: ") +
                     QString::fromLocal8Bit(boot.readAllStandardError());
      return;
    }
    // The server writes the registry files when it goes; then one server stays for the whole test
    // (and ends by itself 30 s after the last reg, should the test die before its clean-up).
    for (const QString& option : {QStringLiteral("-w"), QStringLiteral("-p30")}) {
      QProcess server;
      server.setProcessEnvironment(w.env);
      server.start(QStringLiteral("wineserver"), {option});
      server.waitForFinished(60000);
    }

    const QString wrapper = w.binDir + QStringLiteral("/reg");
    test::writeFile(wrapper,
                    "#!/bin/sh\n"
                    "# The real reg, in the test's Wine prefix (WINEPREFIX comes with the environment).\n"
                    "exec wine reg \"$@\"\n");
    QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The client finds reg on PATH: the wrapper first, before the fake one.
    const QByteArray path = QFile::encodeName(w.binDir) + ':' + qgetenv("PATH");
    qputenv("PATH", path);
    w.env.insert(QStringLiteral("PATH"), QString::fromLocal8Bit(path));
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"})
      qputenv(name, w.env.value(QString::fromLatin1(name)).toLocal8Bit());
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
  }

  static void TearDownTestSuite() {
    if (wine().prefix.isEmpty()) return;
    QProcess kill;
    kill.setProcessEnvironment(wine().env);
    kill.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
    kill.waitForFinished(10000);
  }

  void SetUp() override {
    if (!wine().skipReason.isEmpty()) {
      if (!qEnvironmentVariableIsEmpty("VEDOVOZI_REQUIRE_WINE")) FAIL() << wine().skipReason.toStdString();
      GTEST_SKIP() << wine().skipReason.toStdString();
    }
  }
};

// The user's two values; nothing stands for an absent value.
struct ProxyValues {
  std::optional<int> enable;
  std::optional<QString> server;
  bool operator==(const ProxyValues&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ProxyValues& v) {
  os << "ProxyEnable=" << (v.enable ? std::to_string(*v.enable) : std::string("(absent)"))
     << " ProxyServer=" << (v.server ? '"' + v.server->toStdString() + '"' : std::string("(absent)"));
  return os;
}

void setValues(const ProxyValues& v) {
  auto put = [](const QString& name, const QString& type, const std::optional<QString>& data) {
    if (data) {
      ASSERT_EQ(reg({QStringLiteral("add"), kInternetSettings, QStringLiteral("/v"), name,
                     QStringLiteral("/t"), type, QStringLiteral("/d"), *data, QStringLiteral("/f")})
                    .exitCode,
                0);
    } else {
      reg({QStringLiteral("delete"), kInternetSettings, QStringLiteral("/v"), name, QStringLiteral("/f")});
    }
  };
  put(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"),
      v.enable ? std::optional<QString>(QString::number(*v.enable)) : std::nullopt);
  put(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), v.server);
}

ProxyValues readValues() {
  ProxyValues v;
  if (const auto e = value(kInternetSettings, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"))) {
    bool ok = false;
    v.enable = e->toInt(&ok, 16);
    EXPECT_TRUE(ok && e->startsWith(QLatin1String("0x"))) << e->toStdString();
  }
  v.server = value(kInternetSettings, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"));
  return v;
}

TEST_F(WineReg, TheSystemProxyComesBackAsTheUserHadIt) {
  const struct {
    const char* what;
    ProxyValues user;
    ProxyValues after;  // what the restore leaves
  } cases[] = {
      {"proxy on with a server",
       {1, QStringLiteral("corp-proxy:8080")},
       {1, QStringLiteral("corp-proxy:8080")}},
      {"proxy off with a server",
       {0, QStringLiteral("old-proxy:3128")},
       {0, QStringLiteral("old-proxy:3128")}},
      // An absent ProxyEnable reads as off; the restore writes the 0 of the disable list.
      {"neither value (a fresh profile)", {std::nullopt, std::nullopt}, {0, std::nullopt}},
      {"proxy on, ProxyServer empty", {1, QString()}, {1, QString()}},
      {"proxy off, ProxyServer empty", {0, QString()}, {0, QString()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setValues(c.user);
    ASSERT_EQ(readValues(), c.user) << "the test could not set the user's values";

    VpnServiceOptions o;  // the real process runner: reg from PATH
    o.preferences = Preferences::openFile(test::freshDir(QStringLiteral("prefs")) + QStringLiteral("/p.ini"));
    o.systemProxy = SystemProxyKind::reg;
    o.tempDir = test::freshDir(QStringLiteral("tmp"));
    VpnService service(o);
    ProxyLease lease(service.systemProxy());

    test::await(lease.backup());
    EXPECT_EQ(lease.values.enabled, c.user.enable == 1);
    const auto shown = [](const std::optional<QString>& s) {
      return s ? '"' + s->toStdString() + '"' : "none";
    };
    EXPECT_EQ(shown(lease.values.server), shown(c.user.server));

    test::await(lease.apply(0, [] {}));
    EXPECT_EQ(readValues(), (ProxyValues{1, QStringLiteral("127.0.0.1:10809")})) << "while connected";

    test::await(lease.restore());
    EXPECT_EQ(readValues(), c.after);
  }
}

// Start with the system: the Run key's value as reg itself stores it, quotes included, for a path
// with blanks (the quoting survives the way from the argument list to reg's own command line),
// followed by the argument that marks a start by the system.
TEST_F(WineReg, TheRunEntryHoldsTheQuotedProgramAndGoesAway) {
  const QString runKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  RunKeyAutostart autostart(ProcessRunner::system());
  EXPECT_FALSE(test::await(autostart.isEnabled()));
  const QString program = QStringLiteral("C:\\Program Files\\VedovOZI\\revididi_voduzi.exe");
  test::await(autostart.enable(program));
  EXPECT_EQ(value(runKey, QStringLiteral("VedovOZI"), QStringLiteral("REG_SZ")),
            QStringLiteral("\"C:\\Program Files\\VedovOZI\\revididi_voduzi.exe\" --autostart"));
  EXPECT_TRUE(test::await(autostart.isEnabled()));
  // Written again (a start after the program moved): one value, the new path.
  test::await(autostart.enable(QStringLiteral("D:\\Apps\\revididi_voduzi.exe")));
  EXPECT_EQ(value(runKey, QStringLiteral("VedovOZI"), QStringLiteral("REG_SZ")),
            QStringLiteral("\"D:\\Apps\\revididi_voduzi.exe\" --autostart"));
  test::await(autostart.disable());
  EXPECT_EQ(reg({QStringLiteral("query"), runKey, QStringLiteral("/v"), QStringLiteral("VedovOZI")}).exitCode, 1);
  EXPECT_FALSE(test::await(autostart.isEnabled()));
  test::await(autostart.disable());  // nothing left to remove
}

// The prefix's MachineGuid as Wine keeps it in its registry file (read without reg).
std::optional<QString> machineGuidInRegistryFile() {
  const QByteArray text = test::readFile(wine().prefix + QStringLiteral("/system.reg"));
  static const QRegularExpression entry(
      QStringLiteral(
          "\\[Software\\\\\\\\Microsoft\\\\\\\\Cryptography\\][^\\[]*?\"MachineGuid\"=\"([^\"]+)\""),
      QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = entry.match(QString::fromUtf8(text));
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

TEST_F(WineReg, TheDeviceIdIsTheMachineGuidAndFallsBackWhenRegFindsNone) {
  const std::optional<QString> guid = machineGuidInRegistryFile();
  ASSERT_TRUE(guid.has_value()) << "no MachineGuid in " << wine().prefix.toStdString() << "/system.reg";

  EXPECT_EQ(test::await(DeviceIdentity::_windowsMachineGuid(ProcessRunner::system())), guid);
  DeviceIdentity::resetForTests();
  auto prefs = Preferences::openFile(test::freshDir(QStringLiteral("identity")) + QStringLiteral("/p.ini"));
  test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
  EXPECT_EQ(DeviceIdentity::id(), QStringLiteral("win-") + guid->toLower());
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav.device.id")), DeviceIdentity::id());

  // Without the value reg exits with 1: the stored id stays.
  ASSERT_EQ(reg({QStringLiteral("delete"), kCryptography, QStringLiteral("/v"), QStringLiteral("MachineGuid"),
                 QStringLiteral("/f")})
                .exitCode,
            0);
  EXPECT_EQ(test::await(DeviceIdentity::_windowsMachineGuid(ProcessRunner::system())), std::nullopt);
  DeviceIdentity::resetForTests();
  test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
  EXPECT_EQ(DeviceIdentity::id(), QStringLiteral("win-") + guid->toLower());
  DeviceIdentity::resetForTests();
}

}  // namespace
}  // namespace vedovozi
