/*
 * Checks how the app composes its version text and how a device gets its id and name.
 * DeviceIdentity keeps its result in static state, so the fixture resets it and builds an empty
 * preference store, a registry directory and a recording runner for each test. A load takes the id
 * from the machine GUID that the reg command prints, else from the stored id, else from random
 * characters. The tests arrange these sources and then look at the id, the preference file and the
 * recorded commands.
 */
#include "app/errors.h"
#include "app/services/app_info.h"
#include "app/services/device_identity.h"
#include "tests/support/test_env.h"
#include "tests/unit/foundation/support.h"

#include <gtest/gtest.h>

#include <vedovozi_build_config.h>

#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>

namespace vedovozi {
namespace {

const QString kGuidKey = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography");

TEST(AppInfoTest, FullVersionAddsTheBuildNumberOnlyWhenItMeansSomething) {
  struct Case {
    const char* version;
    const char* build;
    const char* full;
  };
  const Case cases[] = {
      {"1.2.12", "7", "1.2.12 (7)"},   {"1.2.12", "0", "1.2.12"}, {"1.2.12", "", "1.2.12"},
      {"1.2.12", "00", "1.2.12 (00)"},  // only the text "0" counts as no build number
      {"2.0.0", "123", "2.0.0 (123)"},
  };
  for (const Case& c : cases) {
    AppInfo::setForTests(QString::fromUtf8(c.version), QString::fromUtf8(c.build));
    EXPECT_EQ(AppInfo::fullVersion(), QString::fromUtf8(c.full)) << c.version << " / " << c.build;
    EXPECT_EQ(AppInfo::version(), QString::fromUtf8(c.version));
    EXPECT_EQ(AppInfo::buildNumber(), QString::fromUtf8(c.build));
  }
}

TEST(AppInfoTest, LoadTakesTheBuildSettings) {
  AppInfo::setForTests(QStringLiteral("0.0.0"), QStringLiteral("0"));
  test::await(AppInfo::load());
  EXPECT_EQ(AppInfo::version(), QString::fromUtf8(build::kVersion));
  EXPECT_EQ(AppInfo::buildNumber(), QString::fromUtf8(build::kBuildNumber));
  EXPECT_EQ(AppInfo::fullVersion(), AppInfo::_composeFullVersion(AppInfo::version(), AppInfo::buildNumber()));
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A loaded identity makes later load() calls return without work, so one left behind would spoil
  // the next test.
  void TearDown() override { DeviceIdentity::resetForTests(); }

  // A new process on a new machine: no identity loaded, empty registry and preference store.
  void fresh() {
    DeviceIdentity::resetForTests();
    _regDir = test::freshFakeRegistry();
    _prefs = std::make_shared<test::CountingPreferences>(test::freshPreferences(&_prefsPath));
    _runner = std::make_shared<test::RecordingRunner>();
  }

  // Writes one registry line of key, value name, type and data, parted by tabs; for AAAA-1 it ends
  // in MachineGuid, REG_SZ, AAAA-1 and a newline. Call it after fresh(), which moves _regDir to a
  // new directory.
  void setMachineGuid(const QString& guid) {
    test::writeFile(
        _regDir + QStringLiteral("/fake-registry.txt"),
        (kGuidKey + QStringLiteral("\tMachineGuid\tREG_SZ\t") + guid + QLatin1Char('\n')).toUtf8());
  }
  void noMachineGuid() { test::writeFile(_regDir + QStringLiteral("/fake-registry.txt"), QByteArray()); }
  // Waits for the load to end; an exception thrown in the task comes out here, which the test of
  // failing writes relies on.
  void load() { test::await(DeviceIdentity::load(_prefs, _runner)); }
  // Opens the file by its path rather than asking _prefs, so the check leaves the read counter
  // alone.
  std::optional<QString> storedId() const {
    return Preferences::openFile(_prefsPath)->getString(DeviceIdentity::kPrefKey);
  }

  QString _regDir;
  QString _prefsPath;
  std::shared_ptr<test::CountingPreferences> _prefs;
  std::shared_ptr<test::RecordingRunner> _runner;
};

TEST_F(DeviceIdentityTest, MachineGuidFromRegGivesALowerCaseWinId) {
  _prefs->setString(DeviceIdentity::kPrefKey, QStringLiteral("dedav-older0000000000"));
  setMachineGuid(QStringLiteral("6C18CC8D-0488-49E6-8095-BC193F7AE728"));
  load();
  EXPECT_EQ(DeviceIdentity::id(), QStringLiteral("win-6c18cc8d-0488-49e6-8095-bc193f7ae728"));
  // The GUID id is written on every start, replacing what was stored.
  EXPECT_EQ(storedId(), DeviceIdentity::id());
  // reg is asked with exactly these four arguments, and nothing else is run.
  ASSERT_EQ(_runner->calls.size(), 1);
  EXPECT_EQ(_runner->calls[0], (QStringList{QStringLiteral("reg"), QStringLiteral("query"), kGuidKey,
                                            QStringLiteral("/v"), QStringLiteral("MachineGuid")}));
  // The runner has no script here, so it started a real process; the log shows the arguments which
  // that process received, without the program name.
  EXPECT_EQ(test::readFile(_regDir + QStringLiteral("/fake-reg-calls.log")),
            QByteArray("query\tHKLM\\SOFTWARE\\Microsoft\\Cryptography\t/v\tMachineGuid\n"));
}

TEST_F(DeviceIdentityTest, WithoutGuidTheStoredIdIsUsed) {
  noMachineGuid();
  _prefs->setString(DeviceIdentity::kPrefKey, QStringLiteral("dedav-kept_id-0123456"));
  load();
  EXPECT_EQ(DeviceIdentity::id(), QStringLiteral("dedav-kept_id-0123456"));
  EXPECT_EQ(storedId(), QStringLiteral("dedav-kept_id-0123456"));
}

TEST_F(DeviceIdentityTest, WithoutGuidOrStoredIdARandomIdIsMadeAndReusedNextStart) {
  // Both settings of the variable must end in the same random id path. Each pass needs its own
  // fresh(), because the one before has stored an id.
  for (const QByteArray& failMode : {QByteArray(), QByteArray("1")}) {
    fresh();
    noMachineGuid();
    qputenv("VEDOVOZI_FAKE_REG_FAIL", failMode);
    load();
    const auto id = DeviceIdentity::id();
    ASSERT_TRUE(id);
    // Six characters of "dedav-" and sixteen random ones make 22.
    EXPECT_EQ(id->size(), 22);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^dedav-[a-z0-9_-]{16}$")).match(*id).hasMatch())
        << id->toStdString();
    EXPECT_EQ(storedId(), id);

    DeviceIdentity::resetForTests();  // the next start of the program
    load();
    EXPECT_EQ(DeviceIdentity::id(), id);
    // The environment belongs to the whole process and would reach later tests.
    qunsetenv("VEDOVOZI_FAKE_REG_FAIL");
  }
}

TEST_F(DeviceIdentityTest, AnEmptyStoredIdIsReplaced) {
  noMachineGuid();
  _prefs->setString(DeviceIdentity::kPrefKey, QString());
  load();
  ASSERT_TRUE(DeviceIdentity::id());
  EXPECT_TRUE(DeviceIdentity::id()->startsWith(QStringLiteral("dedav-")));
  EXPECT_EQ(storedId(), DeviceIdentity::id());
}

TEST_F(DeviceIdentityTest, UnusableRegAnswersGiveNoGuid) {
  struct Case {
    const char* what;
    ProcessResult result;
  };
  // Each result fails one condition for a GUID: the program started, it exited with 0, the value
  // line is there, data follows the type, and the type is exactly REG_SZ.
  const Case cases[] = {
      {"reg not found", {false, -1, {}, {}}},
      {"reg exits 1 despite printing a value", {true, 1, "    MachineGuid    REG_SZ    abc\r\n", {}}},
      {"exit 0 without the value",
       {true, 0, "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n", {}}},
      {"value without data", {true, 0, "    MachineGuid    REG_SZ    \r\n", {}}},
      {"other type", {true, 0, "    MachineGuid    REG_EXPAND_SZ    abc\r\n", {}}},
  };
  for (const Case& c : cases) {
    // The script answers in place of a process. It holds c by reference, and c outlives the call
    // because await() returns within this pass of the loop.
    _runner->script = [&](const QString&, const QStringList&) { return c.result; };
    EXPECT_EQ(test::await(DeviceIdentity::_windowsMachineGuid(_runner)), std::nullopt) << c.what;
  }
  // A runner that throws counts as no GUID too; the exception must not leave
  // _windowsMachineGuid().
  _runner->script = [](const QString&, const QStringList&) -> ProcessResult {
    throw AppException(QStringLiteral("cannot start"));
  };
  EXPECT_EQ(test::await(DeviceIdentity::_windowsMachineGuid(_runner)), std::nullopt);
  // The throwing script is still set and the store is empty, so load() has to fall back to a
  // random id.
  load();
  EXPECT_TRUE(DeviceIdentity::id()->startsWith(QStringLiteral("dedav-")));
}

TEST_F(DeviceIdentityTest, GuidIsTheFirstWordAfterTheType) {
  // Tabs and runs of spaces both part the words. The first matching line wins and its data ends at
  // the next space, so this gives AbC-1 and not "second"; load() then lower-cases it to win-abc-1.
  _runner->script = [](const QString&, const QStringList&) {
    return ProcessResult{
        true, 0, "MachineGuid\tREG_SZ  AbC-1 trailing words\r\nMachineGuid REG_SZ second\r\n", {}};
  };
  EXPECT_EQ(test::await(DeviceIdentity::_windowsMachineGuid(_runner)), QStringLiteral("AbC-1"));
  load();
  EXPECT_EQ(DeviceIdentity::id(), QStringLiteral("win-abc-1"));
}

TEST_F(DeviceIdentityTest, SecondLoadTouchesNothing) {
  setMachineGuid(QStringLiteral("AAAA-1"));
  load();
  const auto id = DeviceIdentity::id();
  const auto name = DeviceIdentity::name();
  const int reads = _prefs->reads, writes = _prefs->writes;
  const auto calls = _runner->calls.size();

  // If the registry were read again, the id would turn into win-bbbb-2.
  setMachineGuid(QStringLiteral("BBBB-2"));
  load();
  test::await(DeviceIdentity::load(_prefs, _runner));
  EXPECT_EQ(DeviceIdentity::id(), id);
  EXPECT_EQ(DeviceIdentity::name(), name);
  EXPECT_EQ(_prefs->reads, reads);
  EXPECT_EQ(_prefs->writes, writes);
  EXPECT_EQ(_runner->calls.size(), calls);
}

TEST_F(DeviceIdentityTest, FailedPreferenceWriteReachesTheCaller) {
  setMachineGuid(QStringLiteral("AAAA-1"));
  _prefs->failWrites = true;
  EXPECT_THROW(load(), AppException);
  // The id must stay unset after a failed write. Otherwise the retry below would find a loaded
  // identity, return at once and leave the id unstored.
  EXPECT_EQ(DeviceIdentity::id(), std::nullopt);
  _prefs->failWrites = false;
  load();
  EXPECT_EQ(DeviceIdentity::id(), QStringLiteral("win-aaaa-1"));
}

TEST_F(DeviceIdentityTest, NameIsTheTrimmedComputerNameOrWindows) {
  struct Case {
    std::optional<QString> computer;
    QString name;
  };
  const Case cases[] = {
      {QStringLiteral("  DESKTOP-42 \t"), QStringLiteral("DESKTOP-42")},
      {QStringLiteral("box"), QStringLiteral("box")},
      {QStringLiteral("   "), QStringLiteral("windows")},
      {QString(), QStringLiteral("windows")},
      {std::nullopt, QStringLiteral("windows")},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceIdentity::_nameFrom(c.computer), c.name);

  setMachineGuid(QStringLiteral("AAAA-1"));
  load();
  EXPECT_EQ(DeviceIdentity::name(), DeviceIdentity::_nameFrom(QSysInfo::machineHostName()));
}

TEST_F(DeviceIdentityTest, RandomIdsAreSixteenUrlSafeLowerCaseCharacters) {
  const QRegularExpression form(QStringLiteral("^[a-z0-9_-]{16}$"));
  QSet<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString id = DeviceIdentity::_randomId();
    EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  // A repeat among 200 independent ids of this length is so unlikely that a smaller set points to
  // a generator that repeats itself.
  EXPECT_EQ(seen.size(), 200);
}

TEST_F(DeviceIdentityTest, DefaultLoadUsesTheUserStoreAndTheRegOnPath) {
  // The test main gives the process a private HOME, so the user's store is a sandboxed file.
  setMachineGuid(QStringLiteral("CAFE-0001"));
  // Without arguments load() uses neither _prefs nor _runner. The GUID still reaches it, because
  // fresh() put the registry directory into the environment.
  test::await(DeviceIdentity::load());
  EXPECT_EQ(DeviceIdentity::id(), QStringLiteral("win-cafe-0001"));
  EXPECT_EQ(Preferences::user()->getString(DeviceIdentity::kPrefKey), QStringLiteral("win-cafe-0001"));
}

}  // namespace
}  // namespace vedovozi
