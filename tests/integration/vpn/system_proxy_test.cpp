// The system proxy steps on their own: the reg argument lists and regular expressions against the
// real program's output, the restore rules, gsettings, the crash record and the core's search.
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/core_process.h"
#include "app/services/vpn/process_identity.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/dconf_session.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace vpntest;

const QString kKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

QByteArray fixture(const char* name) {
  QByteArray bytes =
      test::readFile(test::fixturesDir() + QStringLiteral("/reg/") + QString::fromLatin1(name));
  // The capture's last line records the exit code; it is not part of the output.
  const int marker = bytes.lastIndexOf("exit=");
  if (marker >= 0) bytes.truncate(marker);
  return bytes;
}

// Answers reg with given output and records every call.
class ScriptedRunner : public ProcessRunner {
 public:
  QByteArray queryOutput;
  bool startable = true;
  QStringList calls;
  QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int) override {
    calls.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char('|')));
    ProcessResult r;
    r.started = startable;
    if (!startable) co_return r;
    r.exitCode = 0;
    if (arguments.value(0) == QLatin1String("query")) r.standardOutput = queryOutput;
    co_return r;
  }
};

QString add(const QString& name, const QString& type, const QString& data) {
  return QStringLiteral("reg add|") + kKey + QStringLiteral("|/v|") + name + QStringLiteral("|/t|") + type +
         QStringLiteral("|/d|") + data + QStringLiteral("|/f");
}

// The engine's system proxy and one connection's lease on it.
struct ProxyRig {
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  QString prefs = test::freshDir(QStringLiteral("prefs")) + QStringLiteral("/p.ini");
  std::unique_ptr<VpnService> service;
  std::unique_ptr<ProxyLease> lease;
  explicit ProxyRig(SystemProxyKind kind = SystemProxyKind::reg, bool scripted = true) {
    VpnServiceOptions o;
    if (scripted) o.processRunner = runner;
    o.preferences = Preferences::openFile(prefs);
    o.systemProxy = kind;
    o.tempDir = test::freshDir(QStringLiteral("tmp"));
    service = std::make_unique<VpnService>(o);
    lease = std::make_unique<ProxyLease>(service->systemProxy());
  }
  void backup() { test::await(lease->backup()); }
  QCoro::Task<void> apply() { return lease->apply(0, [] {}); }
  void restore() { test::await(lease->restore()); }
};

TEST(SystemProxyTest, BackupReadsTheRealProgramsOutput) {
  const struct {
    const char* what;
    QByteArray output;
    bool started;
    bool enabled;
    std::optional<QString> server;
  } cases[] = {
      {"enabled", fixture("query-internet-settings-enabled.txt"), true, true,
       QStringLiteral("corp-proxy:8080")},
      {"0x10 counts as enabled", fixture("query-internet-settings-0x10.txt"), true, true,
       QStringLiteral("corp-proxy:8080")},
      {"disabled, no server", fixture("query-internet-settings-disabled-no-server.txt"), true, false,
       std::nullopt},
      {"missing key", fixture("query-missing-key.txt"), true, false, std::nullopt},
      // The value's line ends right after its type column: the server is empty, not the next line's word.
      {"enabled, empty server", fixture("query-internet-settings-empty-server.txt"), true, true, QString()},
      {"per-protocol server with a blank", fixture("query-internet-settings-per-protocol.txt"), true, false,
       QStringLiteral("http=proxy-a:3128;https=proxy")},
      {"server with blanks",
       "\r\n    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ    http=a:1 https=b:2\r\n", true,
       true, QStringLiteral("http=a:1")},
      {"reg not startable", fixture("query-internet-settings-enabled.txt"), false, false, std::nullopt},
      // Our own address, left by a run that died while connected, is never the user's value.
      {"our own address", "    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ    127.0.0.1:10809\r\n",
       true, false, std::nullopt},
      {"our own address while off",
       "    ProxyEnable    REG_DWORD    0x0\r\n    ProxyServer    REG_SZ    127.0.0.1:10809\r\n", true, false,
       std::nullopt},
      {"our own per-protocol addresses",
       "    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ    "
       "http=127.0.0.1:10809;https=localhost:10809;socks=127.0.0.1:10808\r\n",
       true, false, std::nullopt},
      {"another local port is the user's",
       "    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ    127.0.0.1:8080\r\n", true, true,
       QStringLiteral("127.0.0.1:8080")},
      {"ours beside the user's is the user's",
       "    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ    http=127.0.0.1:10809;https=corp:443\r\n",
       true, true, QStringLiteral("http=127.0.0.1:10809;https=corp:443")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyRig rig;
    rig.runner->queryOutput = c.output;
    rig.runner->startable = c.started;
    rig.backup();
    EXPECT_TRUE(rig.lease->taken);
    EXPECT_EQ(rig.lease->values.enabled, c.enabled);
    EXPECT_EQ(rig.lease->values.server, c.server);
    EXPECT_EQ(rig.runner->calls, QStringList{QStringLiteral("reg query|") + kKey});
  }
}

TEST(SystemProxyTest, ApplyAndRestoreArgumentLists) {
  const QString enable = add(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
  const QString core =
      add(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("127.0.0.1:10809"));
  const QString disable =
      add(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
  const QString removeServer = QStringLiteral("reg delete|") + kKey + QStringLiteral("|/v|ProxyServer|/f");
  const struct {
    const char* what;
    const char* output;
    QStringList restore;
  } cases[] = {
      {"enabled with server: the server goes back, ProxyEnable stays 1",
       "    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ    corp-proxy:8080\r\n",
       {add(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"))}},
      {"disabled with server: switched off, the user's server text back",
       "    ProxyEnable    REG_DWORD    0x0\r\n    ProxyServer    REG_SZ    old:3128\r\n",
       {disable, add(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("old:3128"))}},
      {"enabled without server: switched off, our server removed",
       "    ProxyEnable    REG_DWORD    0x1\r\n",
       {disable, removeServer}},
      {"disabled without server", "    ProxyEnable    REG_DWORD    0x0\r\n", {disable, removeServer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyRig rig;
    rig.runner->queryOutput = c.output;
    rig.backup();
    test::await(rig.apply());
    ASSERT_EQ(rig.runner->calls.mid(1), (QStringList{enable, core}));
    rig.runner->calls.clear();
    rig.restore();
    EXPECT_EQ(rig.runner->calls, c.restore);
    // A second restore (exit watcher and clean-up both run one) writes the same again.
    rig.runner->calls.clear();
    rig.restore();
    EXPECT_EQ(rig.runner->calls, c.restore);
  }
}

TEST(SystemProxyTest, RegThatCannotStart) {
  ProxyRig rig;
  rig.runner->startable = false;
  rig.backup();
  EXPECT_THROW(test::await(rig.apply()), AppException);
  EXPECT_NO_THROW(rig.restore());
}

TEST(SystemProxyTest, RestoreWithoutABackupDoesNothing) {
  ProxyRig rig;
  rig.restore();
  EXPECT_TRUE(rig.runner->calls.isEmpty());
}

TEST(SystemProxyTest, FakeRegRoundTripKeepsTheFileByteForByte) {
  for (UserProxy u : {UserProxy::enabledCorp, UserProxy::disabledNoServer, UserProxy::disabledWithServer,
                      UserProxy::enabledEmptyServer}) {
    SCOPED_TRACE(static_cast<int>(u));
    setRegistry(userRegistry(u));
    ProxyRig rig(SystemProxyKind::reg, false);
    rig.backup();
    test::await(rig.apply());
    EXPECT_TRUE(registry().contains("ProxyServer\tREG_SZ\t127.0.0.1:10809"));
    rig.restore();
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(userRegistry(u)));
  }
}

TEST(SystemProxyTest, RestoreWaitingForItsTurnIsNotSkippedByTheNextConnect) {
  // The core's exit watcher asks for a restore while the proxy is still being applied; before that
  // restore gets its turn, the user connects again and the connect fails before its own backup.
  setRegistry(userRegistry(UserProxy::enabledCorp));
  VpnServiceOptions o;
  o.preferences = Preferences::openFile(test::freshDir(QStringLiteral("prefs")) + QStringLiteral("/p.ini"));
  o.systemProxy = SystemProxyKind::reg;
  o.tempDir = test::freshDir(QStringLiteral("tmp"));
  o.corePath = o.tempDir + QStringLiteral("/no-core");
  VpnService service(o);
  ProxyLease lease(service.systemProxy());
  test::await(lease.backup());
  QCoro::Task<void> applying = lease.apply(0, [] {});
  QCoro::Task<void> watcherRestore = lease.restore();
  EXPECT_THROW(test::await(service.connect(testNode())), AppException);
  test::await(std::move(applying));
  test::await(std::move(watcherRestore));
  EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(userRegistry(UserProxy::enabledCorp)));
  EXPECT_FALSE(o.preferences->contains(QString::fromLatin1(kProxyRecordKey)));
}

#ifndef _WIN32
const QString kProxySchema = QStringLiteral("org.gnome.system.proxy");
const QString kHttpSchema = QStringLiteral("org.gnome.system.proxy.http");

// The real gsettings on dconf in a session bus of the test's own.
#define REAL_GSETTINGS(name)            \
  test::DconfSession name;              \
  ASSERT_TRUE(name.ok()) << name.error().toStdString()

TEST(SystemProxyTest, GsettingsBackupApplyRestore) {
  REAL_GSETTINGS(dconf);
  ASSERT_TRUE(dconf.setProxy(QStringLiteral("'none'"), QStringLiteral("\"it's.example\""), QStringLiteral("3128")));
  const QString user = dconf.proxy();
  EXPECT_EQ(user, QStringLiteral("'none' \"it's.example\" 3128"));
  ProxyRig rig(SystemProxyKind::gsettings, false);
  rig.backup();
  test::await(rig.apply());
  EXPECT_EQ(dconf.proxy(), QStringLiteral("'manual' '127.0.0.1' 10809"));
  rig.restore();
  EXPECT_EQ(dconf.proxy(), user);
  EXPECT_FALSE(Preferences::openFile(rig.prefs)->contains(QString::fromLatin1(kProxyRecordKey)));
}
#endif

TEST(SystemProxyTest, AutomaticChoiceOnLinuxIsGsettingsWhenPresent) {
  ProxyRig rig(SystemProxyKind::automatic);
#ifdef _WIN32
  EXPECT_EQ(rig.service->systemProxy()->kind(), SystemProxyKind::reg);
#else
  EXPECT_EQ(rig.service->systemProxy()->kind(), SystemProxyKind::gsettings);  // the fake one on PATH
  VpnLog::resetForTests();
  test::writeFile(gsettingsFile(), "");
  // A desktop without the proxy schema: the connect goes on with a line saying so (the fake's
  // failure switch; the real program cannot be made to fail this way here).
  qputenv("VEDOVOZI_FAKE_GSETTINGS_FAIL", "1");
  ProxyRig noSchema(SystemProxyKind::gsettings, false);
  noSchema.backup();
  test::await(noSchema.apply());
  qunsetenv("VEDOVOZI_FAKE_GSETTINGS_FAIL");
  EXPECT_TRUE(hasLogLine(QStringLiteral("linux: gsettings cannot read org.gnome.system.proxy")));
  EXPECT_FALSE(noSchema.lease->applied);
#endif
}

qint64 deadPid() {
  QProcess p;
  p.start(QStringLiteral("true"), {});
  p.waitForFinished();
  return p.processId() > 0 ? p.processId() : 999999;
}

TEST(CrashRecoveryTest, RecordOfADeadRunRestoresTheProxyAndRemovesStaleFiles) {
  VpnLog::resetForTests();
  setRegistry(userRegistry(UserProxy::enabledCorp));
  ProxyRig rig(SystemProxyKind::reg, false);
  // A run that applied the proxy and died.
  rig.backup();
  test::await(rig.apply());
  auto prefs = Preferences::openFile(rig.prefs);
  const QString key = QString::fromLatin1(kProxyRecordKey);
  Json record = Json::parse(prefs->getString(key).value().toStdString());
  EXPECT_EQ(record["proxy_enable"], true);
  EXPECT_EQ(record["proxy_server"], "corp-proxy:8080");
  record["pid"] = deadPid();
  prefs->setString(key, QString::fromStdString(record.dump()));
  const QString temp = rig.service->options().tempDir;
  test::writeFile(temp + QStringLiteral("/vedovozi_xray_1700000000000.json"), "{}");
  test::writeFile(temp + QStringLiteral("/other.json"), "{}");

  ProxyRig next(SystemProxyKind::reg, false);
  VpnServiceOptions o = next.service->options();
  o.preferences = prefs;
  o.tempDir = temp;
  VpnService fresh(o);
  test::await(fresh.recoverFromCrash());
  EXPECT_EQ(registry(), userRegistry(UserProxy::enabledCorp));
  EXPECT_FALSE(prefs->contains(key));
  EXPECT_FALSE(QFile::exists(temp + QStringLiteral("/vedovozi_xray_1700000000000.json")));
  EXPECT_TRUE(QFile::exists(temp + QStringLiteral("/other.json")));
  EXPECT_TRUE(hasLogLine(
      QStringLiteral("I recover: restored the system proxy left applied by an earlier run (pid ")));
  EXPECT_TRUE(hasLogLine(QStringLiteral("I recover: deleted 1 stale core configuration file(s) in ")));

  // Nothing left: a second start-up does nothing and says nothing.
  const int lines = logLines().size();
  clearRegCalls();
  test::await(fresh.recoverFromCrash());
  EXPECT_EQ(logLines().size(), lines);
  EXPECT_TRUE(regCalls().isEmpty());
}

// The crash record is taken while the core starts, before anything changes. A run that dies then
// (or whose connect fails there) leaves the user's values untouched, so the next start writes
// nothing: the values kept are lossy (a server text ends at its first blank) and rewriting them
// would damage exactly such a setting.
TEST(CrashRecoveryTest, ARunThatDiedBeforeItsApplyLeavesTheProxyUntouched) {
  const QByteArray user = userRegistry(UserProxy::enabledCorp).replace("corp-proxy:8080", "http=a:1 https=b:2");
  const struct {
    const char* what;
    bool gsettings;
  } cases[] = {{"reg", false}, {"real gsettings", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (c.gsettings) continue;
#endif
    VpnLog::resetForTests();
    setRegistry(user);
    std::unique_ptr<test::DconfSession> dconf;
    QString gsUser;
    if (c.gsettings) {
      dconf = std::make_unique<test::DconfSession>();
      ASSERT_TRUE(dconf->ok()) << dconf->error().toStdString();
      ASSERT_TRUE(dconf->setProxy(QStringLiteral("'auto'"), QStringLiteral("'proxy.example'"), QStringLiteral("3128")));
      gsUser = dconf->proxy();
    }
    ProxyRig rig(c.gsettings ? SystemProxyKind::gsettings : SystemProxyKind::reg, false);
    rig.backup();
    auto prefs = Preferences::openFile(rig.prefs);
    const QString key = QString::fromLatin1(kProxyRecordKey);
    ASSERT_TRUE(prefs->contains(key)) << "the record is taken with the backup";
    Json record = Json::parse(prefs->getString(key).value().toStdString());
    record["pid"] = deadPid();
    prefs->setString(key, QString::fromStdString(record.dump()));
    clearRegCalls();

    ProxyRig next(c.gsettings ? SystemProxyKind::gsettings : SystemProxyKind::reg, false);
    VpnServiceOptions o = next.service->options();
    o.preferences = prefs;
    VpnService fresh(o);
    test::await(fresh.recoverFromCrash());
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user));
    if (dconf) {
      EXPECT_EQ(dconf->proxy(), gsUser);
    }
    for (const QString& call : regCalls()) EXPECT_TRUE(call.startsWith(QStringLiteral("query"))) << call.toStdString();
    EXPECT_FALSE(prefs->contains(key));
    EXPECT_TRUE(hasLogLine(QStringLiteral("I recover: the system proxy is as an earlier run (pid ")));
  }
}

TEST(SystemProxyTest, ALeaseThatNeverAppliedDropsItsRecord) {
  setRegistry(userRegistry(UserProxy::enabledCorp));
  ProxyRig rig(SystemProxyKind::reg, false);
  rig.backup();
  const QString key = QString::fromLatin1(kProxyRecordKey);
  ASSERT_TRUE(Preferences::openFile(rig.prefs)->contains(key));
  clearRegCalls();
  rig.restore();
  EXPECT_TRUE(regCalls().isEmpty()) << "nothing of ours to undo";
  EXPECT_FALSE(Preferences::openFile(rig.prefs)->contains(key));
  EXPECT_EQ(registry(), userRegistry(UserProxy::enabledCorp));
}

// The record names its owner by id, start time and executable: only that very process, still
// running, keeps the proxy as it is. A process that merely has the id now (the system reuses ids)
// is someone else, and the proxy is put back.
TEST(CrashRecoveryTest, RecordOfARunningInstanceIsLeftAloneAndAReusedIdIsNot) {
  QProcess other;  // stands in for the process that has the recorded id now
  other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
  ASSERT_TRUE(other.waitForStarted());
  const auto identity = identifyProcess(other.processId());
  ASSERT_TRUE(identity);
  const struct {
    const char* what;
    qint64 startShift;
    QString exe;
    bool withIdentity;
    bool leftAlone;
  } cases[] = {
      {"the owner itself", 0, identity->executable, true, true},
      {"same id, started at another time", 1, identity->executable, true, false},
      {"same id, another program", 0, QStringLiteral("/opt/vedovozi/revididi_voduzi"), true, false},
      {"an id only (an older record)", 0, QString(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VpnLog::resetForTests();
    setRegistry(userRegistry(UserProxy::disabledNoServer));
    const QByteArray applied = QByteArray(userRegistry(UserProxy::enabledCorp)).replace("corp-proxy:8080", "127.0.0.1:10809");
    setRegistry(applied);
    ProxyRig rig(SystemProxyKind::reg, false);
    auto prefs = Preferences::openFile(rig.prefs);
    const QString key = QString::fromLatin1(kProxyRecordKey);
    Json record = Json::parse(R"({"kind":"reg","proxy_enable":false,"proxy_server":"old-proxy:3128"})");
    record["pid"] = identity->pid;
    if (c.withIdentity) {
      record["pid_start"] = identity->startTime + c.startShift;
      record["exe"] = c.exe.toStdString();
    }
    prefs->setString(key, QString::fromStdString(record.dump()));
    const QString stale = rig.service->options().tempDir + QStringLiteral("/vedovozi_xray_1.json");
    test::writeFile(stale, "{}");
    clearRegCalls();
    test::await(rig.service->recoverFromCrash());
    EXPECT_EQ(prefs->contains(key), c.leftAlone);
    EXPECT_EQ(QFile::exists(stale), c.leftAlone);
    EXPECT_EQ(hasLogLine(QStringLiteral("recover: the system proxy belongs to a running instance (pid %1)")
                             .arg(identity->pid)),
              c.leftAlone);
    if (c.leftAlone) {
      EXPECT_TRUE(regCalls().isEmpty());
      EXPECT_EQ(registry(), applied);
    } else {
      EXPECT_EQ(registry(), userRegistry(UserProxy::disabledWithServer));
    }
  }
  other.kill();
  other.waitForFinished();
}

#ifndef _WIN32
TEST(CrashRecoveryTest, GsettingsRecordRestoresTheUsersProxyExactly) {
  REAL_GSETTINGS(dconf);
  VpnLog::resetForTests();
  ASSERT_TRUE(dconf.setProxy(QStringLiteral("'none'"), QStringLiteral("'oldproxy.example'"), QStringLiteral("3128")));
  const QString user = dconf.proxy();
  ProxyRig rig(SystemProxyKind::gsettings, false);
  rig.backup();
  test::await(rig.apply());
  ASSERT_EQ(dconf.proxy(), QStringLiteral("'manual' '127.0.0.1' 10809"));
  // The run dies: its record names a process that is gone.
  auto prefs = Preferences::openFile(rig.prefs);
  const QString key = QString::fromLatin1(kProxyRecordKey);
  Json record = Json::parse(prefs->getString(key).value().toStdString());
  EXPECT_FALSE(record.contains("proxy_enable"));
  record["pid"] = deadPid();
  prefs->setString(key, QString::fromStdString(record.dump()));

  ProxyRig next(SystemProxyKind::gsettings, false);
  VpnServiceOptions o = next.service->options();
  o.preferences = prefs;
  VpnService fresh(o);
  EXPECT_NO_THROW(test::await(fresh.recoverFromCrash()));
  EXPECT_EQ(dconf.proxy(), user);
  EXPECT_FALSE(prefs->contains(key));
  EXPECT_TRUE(hasLogLine(QStringLiteral("recover: restored the system proxy left applied by an earlier run")));
}
#endif

#ifndef _WIN32
// gsettings exits 0 when dconf cannot take a change (the session bus is gone): a restore must read
// back before it counts as done and drops its record.
TEST(CrashRecoveryTest, ARestoreTheDesktopDidNotTakeKeepsItsRecord) {
  REAL_GSETTINGS(dconf);
  VpnLog::resetForTests();
  ASSERT_TRUE(dconf.setProxy(QStringLiteral("'none'"), QStringLiteral("'oldproxy.example'"), QStringLiteral("3128")));
  ProxyRig rig(SystemProxyKind::gsettings, false);
  rig.backup();
  test::await(rig.apply());
  ASSERT_EQ(dconf.proxy(), QStringLiteral("'manual' '127.0.0.1' 10809"));
  auto prefs = Preferences::openFile(rig.prefs);
  const QString key = QString::fromLatin1(kProxyRecordKey);
  Json record = Json::parse(prefs->getString(key).value().toStdString());
  record["pid"] = deadPid();
  prefs->setString(key, QString::fromStdString(record.dump()));

  dconf.stopBus();
  ProxyRig next(SystemProxyKind::gsettings, false);
  VpnServiceOptions o = next.service->options();
  o.preferences = prefs;
  VpnService fresh(o);
  EXPECT_NO_THROW(test::await(fresh.recoverFromCrash()));
  EXPECT_EQ(dconf.proxy(), QStringLiteral("'manual' '127.0.0.1' 10809"));
  EXPECT_TRUE(prefs->contains(key)) << "the record is what repairs the proxy at a later start";
  EXPECT_TRUE(hasLogLine(QStringLiteral("recover: could not restore the system proxy left applied by an earlier run")));
}

#endif

TEST(CrashRecoveryTest, UnreadableRecordIsDroppedAndStartUpGoesOn) {
  const qint64 dead = deadPid();
  const struct {
    const char* what;
    QString text;
  } cases[] = {
      {"not JSON", QStringLiteral("not json")},
      {"an array", QStringLiteral("[1,2]")},
      {"no pid", QStringLiteral(R"({"kind":"reg","proxy_enable":true,"proxy_server":"a:1"})")},
      {"pid as text", QStringLiteral(R"({"pid":"12","kind":"reg","proxy_enable":true,"proxy_server":"a:1"})")},
      {"no kind", QStringLiteral(R"({"pid":%1})").arg(dead)},
      {"kind as number", QStringLiteral(R"({"pid":%1,"kind":3})").arg(dead)},
      {"unknown kind", QStringLiteral(R"({"pid":%1,"kind":"pac"})").arg(dead)},
      {"reg without proxy_enable", QStringLiteral(R"({"pid":%1,"kind":"reg","proxy_server":"a:1"})").arg(dead)},
      {"reg with proxy_enable as number",
       QStringLiteral(R"({"pid":%1,"kind":"reg","proxy_enable":1,"proxy_server":"a:1"})").arg(dead)},
      {"reg without proxy_server", QStringLiteral(R"({"pid":%1,"kind":"reg","proxy_enable":false})").arg(dead)},
      {"gsettings without mode", QStringLiteral(R"({"pid":%1,"kind":"gsettings","host":"''","port":"0"})").arg(dead)},
      {"gsettings with port as number",
       QStringLiteral(R"({"pid":%1,"kind":"gsettings","mode":"'none'","host":"''","port":0})").arg(dead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VpnLog::resetForTests();
    setRegistry(userRegistry(UserProxy::disabledNoServer));
    test::writeFile(gsettingsFile(), "");
    ProxyRig rig(SystemProxyKind::reg, false);
    auto prefs = Preferences::openFile(rig.prefs);
    const QString key = QString::fromLatin1(kProxyRecordKey);
    prefs->setString(key, c.text);
    const QString stale = rig.service->options().tempDir + QStringLiteral("/vedovozi_xray_1.json");
    test::writeFile(stale, "{}");
    clearRegCalls();
    EXPECT_NO_THROW(test::await(rig.service->recoverFromCrash()));
    EXPECT_FALSE(prefs->contains(key));
    EXPECT_TRUE(hasLogLine(QStringLiteral("W recover: unreadable system proxy record dropped (")));
    // Nothing was written on the strength of it, and the rest of the recovery ran.
    EXPECT_TRUE(regCalls().isEmpty());
    EXPECT_EQ(test::readFile(gsettingsFile()), QByteArray());
    EXPECT_FALSE(QFile::exists(stale));
  }
}

TEST(SystemProxyTest, OurOwnAddressIsRestoredAsNoProxy) {
  // A registry left pointing at our dead core: connect and disconnect leave "no proxy", not ours.
  setRegistry(userRegistry(UserProxy::disabledNoServer));
  ProxyRig rig(SystemProxyKind::reg, false);
  rig.backup();
  test::await(rig.apply());
  rig.restore();
  const QByteArray clean = registry();
  setRegistry(userRegistry(UserProxy::enabledCorp).replace("corp-proxy:8080", "127.0.0.1:10809"));
  ProxyRig stale(SystemProxyKind::reg, false);
  stale.backup();
  test::await(stale.apply());
  stale.restore();
  EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(clean));
#ifndef _WIN32
  REAL_GSETTINGS(dconf);
  ASSERT_TRUE(dconf.setProxy(QStringLiteral("'manual'"), QStringLiteral("'127.0.0.1'"), QStringLiteral("10809")));
  ProxyRig gs(SystemProxyKind::gsettings, false);
  gs.backup();
  test::await(gs.apply());
  gs.restore();
  EXPECT_EQ(dconf.proxy(), QStringLiteral("'none' '' 0"));
#endif
}

TEST(CrashRecoveryTest, StaleRecordHoldingOurOwnAddressRestoresNoProxy) {
  // A record written by a run that had itself backed up our address as the user's.
  const qint64 dead = deadPid();
  VpnLog::resetForTests();
  setRegistry(userRegistry(UserProxy::enabledCorp).replace("corp-proxy:8080", "127.0.0.1:10809"));
  ProxyRig rig(SystemProxyKind::reg, false);
  auto prefs = Preferences::openFile(rig.prefs);
  const QString key = QString::fromLatin1(kProxyRecordKey);
  prefs->setString(key, QStringLiteral(R"({"pid":%1,"kind":"reg","proxy_enable":true,"proxy_server":"127.0.0.1:10809"})")
                            .arg(dead));
  test::await(rig.service->recoverFromCrash());
  EXPECT_FALSE(registry().contains("127.0.0.1:10809")) << registry().toStdString();
  EXPECT_TRUE(registry().contains("ProxyEnable\tREG_DWORD\t0x0"));
  EXPECT_FALSE(prefs->contains(key));
  EXPECT_TRUE(hasLogLine(QStringLiteral("W recover: the saved system proxy points at this program's own")));
#ifndef _WIN32
  REAL_GSETTINGS(dconf);
  ASSERT_TRUE(dconf.setProxy(QStringLiteral("'manual'"), QStringLiteral("'127.0.0.1'"), QStringLiteral("10809")));
  prefs->setString(key, QStringLiteral(R"({"pid":%1,"kind":"gsettings","mode":"'manual'","host":"'127.0.0.1'","port":"10809"})")
                            .arg(dead));
  ProxyRig gs(SystemProxyKind::gsettings, false);
  VpnServiceOptions o = gs.service->options();
  o.preferences = prefs;
  VpnService fresh(o);
  test::await(fresh.recoverFromCrash());
  EXPECT_EQ(dconf.proxy(), QStringLiteral("'none' '' 0"));
  EXPECT_FALSE(prefs->contains(key));
#endif
}

TEST(FindCoreTest, OnlyTheProgramsFolderAndItsXrayFolder) {
  const QString exe = QString::fromLatin1(
#ifdef _WIN32
      "xray.exe"
#else
      "xray"
#endif
  );
  const struct {
    const char* what;
    QStringList present;  // "P/..." in the program folder, "W/..." in the current working folder
    const char* found;
  } cases[] = {
      {"program folder", {QStringLiteral("P/X"), QStringLiteral("P/xray/X"), QStringLiteral("W/X")}, "P/X"},
      {"only below xray/ in the program folder", {QStringLiteral("P/xray/X"), QStringLiteral("W/X")}, "P/xray/X"},
      // A core planted where the program was started from is never run.
      {"working folder only", {QStringLiteral("W/X")}, nullptr},
      {"working windows/ and assets/", {QStringLiteral("W/windows/X"), QStringLiteral("W/assets/X")}, nullptr},
      {"a folder of that name is not a file", {QStringLiteral("P/X/")}, nullptr},
  };
  const QString before = QDir::currentPath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString program = test::freshDir(QStringLiteral("program"));
    const QString working = test::freshDir(QStringLiteral("working"));
    auto real = [&](QString rel) {
      rel.replace(QStringLiteral("X"), exe);
      return (rel.startsWith(QLatin1Char('P')) ? program : working) + rel.mid(1);
    };
    for (const QString& p : c.present) {
      if (p.endsWith(QLatin1Char('/')))
        QDir().mkpath(real(p));
      else
        test::writeFile(real(p), "#!/bin/sh\n");
    }
    ASSERT_TRUE(QDir::setCurrent(working));
    VpnServiceOptions o;
    o.programDir = program;
    o.preferences = Preferences::openFile(test::freshDir(QStringLiteral("p")) + QStringLiteral("/p.ini"));
    if (c.found) {
      EXPECT_EQ(QDir::cleanPath(Core::find(QString(), program)), QDir::cleanPath(real(QString::fromLatin1(c.found))));
    } else {
      EXPECT_THROW(Core::find(QString(), program), AppException);
    }
    QDir::setCurrent(before);
  }
}

}  // namespace
}  // namespace vedovozi
