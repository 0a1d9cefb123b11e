// The fake reg on the test PATH must print what the real program prints, or tests of the code
// that parses reg's output would prove nothing.
#include "app/platform/process_runner.h"
#include "tests/support/test_env.h"
#include "tests/unit/foundation/support.h"

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

const QString kInet = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

// Starts the program by its bare name, so the PATH decides which reg runs, and waits for it to
// finish. Call it only after freshFakeRegistry has set up the state.
ProcessResult reg(const QStringList& args) {
  return test::await(ProcessRunner::system()->run(QStringLiteral("reg"), args));
}

// A fixture's bytes without the "exit=N" line its capture appended.
QByteArray fixture(const QString& name) {
  QByteArray bytes = test::readFile(test::fixturesDir() + QStringLiteral("/reg/") + name);
  // The marker counts only at the start of a line, so the same letters inside a value are left
  // alone. "a\nexit=0\n" becomes "a\n": the line break before the marker belongs to the output and
  // stays. Without a marker the bytes are returned whole.
  const qsizetype at = bytes.lastIndexOf("exit=");
  if (at >= 0 && (at == 0 || bytes[at - 1] == '\n')) bytes.truncate(at);
  return bytes;
}

// The data is a single list element, so an empty text or one with a blank still reaches reg as one
// argument. The /f switch overwrites an existing value without asking.
QStringList add(const QString& key, const QString& name, const QString& type, const QString& data) {
  return {QStringLiteral("add"), key,  QStringLiteral("/v"), name, QStringLiteral("/t"), type,
          QStringLiteral("/d"),  data, QStringLiteral("/f")};
}

class FakeRegTest : public ::testing::Test {
 protected:
  // Each test starts with a new registry folder, kept in _dir because the state file and the call
  // log are found there.
  void SetUp() override { _dir = test::freshFakeRegistry(); }
  QString _dir;
};

TEST_F(FakeRegTest, PrintsTheCapturedOutputs) {
  struct Case {
    const char* what;
    QByteArray state;  // written before the steps; empty: the fake's fresh profile
    // Run in order on one registry. Only the result of the last step is compared, so the earlier
    // ones just prepare the state.
    QList<QStringList> steps;
    QString fixture;
    int exitCode;
  };
  const QStringList query = {QStringLiteral("query"), kInet};
  // The state of the first row is one line with key, name, type and data separated by tabs. The
  // fresh profile has no Cryptography key, which is why the same query fails in the "missing key"
  // row. A missing key and a missing value share a fixture, as the expected output is the same for
  // both. The value 16 checks that a REG_DWORD given in decimal is printed in hexadecimal.
  const Case cases[] = {
      {"machine guid",
       "HKLM\\SOFTWARE\\Microsoft\\Cryptography\tMachineGuid\tREG_SZ\t6c18cc8d-0488-49e6-8095-bc193f7ae728\n",
       {{QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
         QStringLiteral("/v"), QStringLiteral("MachineGuid")}},
       QStringLiteral("query-machine-guid.txt"),
       0},
      {"fresh profile", {}, {query}, QStringLiteral("query-internet-settings-disabled-no-server.txt"), 0},
      {"proxy enabled by reg add",
       {},
       {add(kInet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1")),
        add(kInet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"),
            QStringLiteral("corp-proxy:8080")),
        query},
       QStringLiteral("query-internet-settings-enabled.txt"),
       0},
      {"proxy enable 16",
       {},
       {add(kInet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"),
            QStringLiteral("corp-proxy:8080")),
        add(kInet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("16")), query},
       QStringLiteral("query-internet-settings-0x10.txt"),
       0},
      {"proxy enabled with an empty server",
       {},
       {add(kInet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1")),
        add(kInet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QString()), query},
       QStringLiteral("query-internet-settings-empty-server.txt"),
       0},
      {"per-protocol server with a blank",
       {},
       {add(kInet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"),
            QStringLiteral("http=proxy-a:3128;https=proxy b:3129")),
        query},
       QStringLiteral("query-internet-settings-per-protocol.txt"),
       0},
      {"add",
       {},
       {add(kInet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"))},
       QStringLiteral("add-output.txt"),
       0},
      {"missing key",
       {},
       {{QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
         QStringLiteral("/v"), QStringLiteral("MachineGuid")}},
       QStringLiteral("query-missing-key.txt"),
       1},
      {"missing value",
       {},
       {{QStringLiteral("query"), kInet, QStringLiteral("/v"), QStringLiteral("ProxyServer")}},
       QStringLiteral("query-missing-key.txt"),
       1},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole table, so the registry is renewed here; otherwise a
    // ProxyServer added by one row would show up in the next.
    _dir = test::freshFakeRegistry();
    if (!c.state.isEmpty()) test::writeFile(_dir + QStringLiteral("/fake-registry.txt"), c.state);
    ProcessResult last;
    for (const QStringList& step : c.steps) {
      last = reg(step);
      // Without the program no row can say anything, so this ends the test rather than only noting
      // a failure.
      ASSERT_TRUE(last.started) << "reg is not on PATH";
    }
    // The comparison is byte for byte, so line ends and spacing must match as well.
    EXPECT_EQ(last.standardOutput, fixture(c.fixture)) << c.what;
    EXPECT_EQ(last.exitCode, c.exitCode) << c.what;
  }
}

TEST_F(FakeRegTest, DeleteRemovesAValueOnce) {
  const QStringList del = {QStringLiteral("delete"), kInet, QStringLiteral("/v"),
                           QStringLiteral("ProxyServer"), QStringLiteral("/f")};
  reg(add(kInet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp proxy:8080")));
  ProcessResult r = reg(del);
  EXPECT_EQ(r.exitCode, 0);
  // A successful delete prints the same text as a successful add, so the fixture of add serves for
  // both.
  EXPECT_EQ(r.standardOutput, fixture(QStringLiteral("add-output.txt")));
  // The value is gone now, so the same command fails with exit code 1 and the text of a missing
  // key.
  r = reg(del);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.standardOutput, fixture(QStringLiteral("query-missing-key.txt")));
  // After the delete the listing equals that of a fresh profile, so nothing of the value is left
  // behind.
  EXPECT_EQ(reg({QStringLiteral("query"), kInet}).standardOutput,
            fixture(QStringLiteral("query-internet-settings-disabled-no-server.txt")));
}

TEST_F(FakeRegTest, FailSwitchAndCallLog) {
  // The variable names the command that is to fail. With "add" the query below still works, while
  // "1" makes the query fail too.
  qputenv("VEDOVOZI_FAKE_REG_FAIL", "add");
  const ProcessResult failed =
      reg(add(kInet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("a b")));
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(reg({QStringLiteral("query"), kInet}).exitCode, 0);
  qputenv("VEDOVOZI_FAKE_REG_FAIL", "1");
  EXPECT_EQ(reg({QStringLiteral("query"), kInet}).exitCode, 1);
  // The environment belongs to the whole process, so the switch must be cleared or later calls to
  // reg would fail as well.
  qunsetenv("VEDOVOZI_FAKE_REG_FAIL");
  // The switch is off here, so exit code 1 means the value does not exist: the add that failed
  // stored nothing.
  EXPECT_EQ(
      reg({QStringLiteral("query"), kInet, QStringLiteral("/v"), QStringLiteral("ProxyServer")}).exitCode, 1);

  const QByteArray inet = kInet.toUtf8();
  // All four calls are logged in order, including the two that were made to fail. Tabs separate
  // the arguments, so the data "a b" can be recognised as one argument.
  EXPECT_EQ(test::readFile(_dir + QStringLiteral("/fake-reg-calls.log")),
            "add\t" + inet + "\t/v\tProxyServer\t/t\tREG_SZ\t/d\ta b\t/f\n" + "query\t" + inet + "\n" +
                "query\t" + inet + "\n" + "query\t" + inet + "\t/v\tProxyServer\n");
}

}  // namespace
}  // namespace vedovozi
