// The user's settings: each one kept in the preference store and read back by a later process,
// and the start with the system written and removed where the system looks for it (an XDG
// autostart entry; the Run key through reg, here the fake one).
#include "app/errors.h"
#include "app/platform/autostart.h"
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/app_settings.h"
#include "tests/support/test_env.h"
#include "tests/unit/foundation/support.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

struct Store {
  QString path;
  std::shared_ptr<Preferences> prefs;
};

Store freshStore() {
  Store s;
  s.prefs = test::freshPreferences(&s.path);
  return s;
}

// A later start of the program: a new store object on the same file.
std::shared_ptr<Preferences> reopen(const Store& s) {
  return Preferences::openFile(s.path);
}

class NoAutostart : public Autostart {
 public:
  QCoro::Task<void> enable(QString) override { co_return; }
  QCoro::Task<void> disable() override { co_return; }
  QCoro::Task<bool> isEnabled() override { co_return false; }
};

TEST(Settings, EveryChoiceStartsAtItsDefaultAndIsReadBackByTheNextStart) {
  const Store store = freshStore();
  const QString alice = QStringLiteral("http://127.0.0.1:8899 alice@example.com");
  const QString bob = QStringLiteral("http://127.0.0.1:8899 bob@example.com");
  {
    AppSettings s(store.prefs, std::make_shared<NoAutostart>());
    EXPECT_FALSE(s.startWithSystem());
    EXPECT_FALSE(s.connectAtStart(alice));
    EXPECT_EQ(s.theme(), ThemeChoice::system);
    EXPECT_FALSE(s.autoReconnect());
    EXPECT_FALSE(s.blockWhileReconnecting());

    test::await(s.setStartWithSystem(true));
    s.setConnectAtStart(alice, true);
    s.setTheme(ThemeChoice::dark);
    s.setAutoReconnect(true);
    s.setBlockWhileReconnecting(true);
  }
  AppSettings later(reopen(store), std::make_shared<NoAutostart>());
  EXPECT_TRUE(later.startWithSystem());
  EXPECT_TRUE(later.connectAtStart(alice));
  EXPECT_FALSE(later.connectAtStart(bob)) << "connecting at start belongs to the account that chose it";
  EXPECT_FALSE(later.connectAtStart(QString())) << "signed out, nothing connects at start";
  EXPECT_EQ(later.theme(), ThemeChoice::dark);
  EXPECT_TRUE(later.autoReconnect());
  EXPECT_TRUE(later.blockWhileReconnecting());

  // Blocking is part of reconnecting: off with it, and back with it.
  later.setAutoReconnect(false);
  EXPECT_FALSE(later.blockWhileReconnecting());
  later.setAutoReconnect(true);
  EXPECT_TRUE(later.blockWhileReconnecting());

  later.setConnectAtStart(alice, false);
  EXPECT_FALSE(AppSettings(reopen(store), std::make_shared<NoAutostart>()).connectAtStart(alice));
}

TEST(Settings, ThemeNamesReadBackAndAnythingElseFollowsTheSystem) {
  const struct {
    const char* stored;
    ThemeChoice choice;
  } cases[] = {{"system", ThemeChoice::system}, {"light", ThemeChoice::light}, {"dark", ThemeChoice::dark},
               {"Dark", ThemeChoice::system},   {"", ThemeChoice::system},     {"blue", ThemeChoice::system}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const Store store = freshStore();
    store.prefs->setString(AppSettings::kTheme, QString::fromLatin1(c.stored));
    EXPECT_EQ(AppSettings(store.prefs, std::make_shared<NoAutostart>()).theme(), c.choice);
  }
}

TEST(Settings, ConnectAtStartIsTakenOnceAndOnlyWhenTheStartArmedIt) {
  const Store store = freshStore();
  AppSettings s(store.prefs, std::make_shared<NoAutostart>());
  EXPECT_FALSE(s.takeConnectAtStart()) << "a start that was not signed in";
  s.armConnectAtStart();
  EXPECT_TRUE(s.takeConnectAtStart());
  EXPECT_FALSE(s.takeConnectAtStart()) << "a second dashboard of the same process";
}

// ---- XDG autostart

// The Exec line's arguments as a desktop-entry reader takes them apart: first the string escapes
// of the value, then the words, each bare or double-quoted.
QStringList execArguments(const QString& execValue) {
  QString value;
  for (int i = 0; i < execValue.size(); ++i) {
    if (execValue[i] == u'\\' && i + 1 < execValue.size()) {
      const QChar n = execValue[++i];
      value += n == u's' ? QChar(u' ') : n == u'n' ? QChar(u'\n') : n == u't' ? QChar(u'\t') : n;
    } else {
      value += execValue[i];
    }
  }
  value.replace(QStringLiteral("%%"), QStringLiteral("%"));
  QStringList args;
  int i = 0;
  while (i < value.size()) {
    if (value[i] == u' ') {
      ++i;
      continue;
    }
    QString arg;
    if (value[i] == u'"') {
      for (++i; i < value.size() && value[i] != u'"'; ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) ++i;
        arg += value[i];
      }
      if (i >= value.size()) return {QStringLiteral("<not quoted>")};
      ++i;
    } else {
      for (; i < value.size() && value[i] != u' '; ++i) arg += value[i];
    }
    args << arg;
  }
  return args;
}

QString execLine(const QByteArray& entry) {
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("^Exec=(.*)$"), QRegularExpression::MultilineOption)
          .match(QString::fromUtf8(entry));
  return m.hasMatch() ? m.captured(1) : QString();
}

TEST(XdgAutostart, ExecNamesTheProgramExactlyWhateverItsPathHolds) {
  const QString paths[] = {
      QStringLiteral("/opt/VedovOZI/revididi_voduzi"),
      QStringLiteral("/home/a user/My Apps/revididi_voduzi"),
      QStringLiteral("/tmp/100% \"quoted\" $HOME `x` back\\slash/revididi_voduzi"),
  };
  for (const QString& path : paths) {
    SCOPED_TRACE(path.toStdString());
    const QString exec = execLine(XdgAutostart::entryText(path));
    // The program as one word, then the mark of a start by the system.
    EXPECT_EQ(execArguments(exec), (QStringList{path, QStringLiteral("--autostart")})) << exec.toStdString();
    EXPECT_FALSE(QString(exec).remove(QStringLiteral("%%")).contains(u'%')) << "a lone % is a field code";
  }
}

TEST(XdgAutostart, TheSettingWritesTheEntryWithTheRealProgramAndRemovesIt) {
  const Store store = freshStore();
  auto autostart = std::make_shared<XdgAutostart>();
  // The user's own autostart folder: XDG_CONFIG_HOME of the test's sandbox.
  const QString expected =
      qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/vedovozi.desktop");
  ASSERT_FALSE(qEnvironmentVariable("XDG_CONFIG_HOME").isEmpty());
  EXPECT_EQ(autostart->entryPath(), expected);
  AppSettings s(store.prefs, autostart);

  test::await(s.setStartWithSystem(true));
  ASSERT_TRUE(QFileInfo::exists(expected));
  const QByteArray entry = test::readFile(expected);
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("\nType=Application\n"));
  const QStringList args = execArguments(execLine(entry));
  ASSERT_EQ(args.size(), 2) << entry.toStdString();
  EXPECT_EQ(args[1], Autostart::startedBySystemArgument());
  const QString program = args[0];
  EXPECT_EQ(program, QCoreApplication::applicationFilePath());
  EXPECT_EQ(QFileInfo(program).canonicalFilePath(), QFileInfo(program).absoluteFilePath())
      << "the program's real file, not a link to it";
  EXPECT_TRUE(QFileInfo(program).isExecutable());
  EXPECT_TRUE(test::await(autostart->isEnabled()));
  EXPECT_TRUE(AppSettings(reopen(store), autostart).startWithSystem());

  test::await(s.setStartWithSystem(false));
  EXPECT_FALSE(QFileInfo::exists(expected));
  EXPECT_FALSE(AppSettings(reopen(store), autostart).startWithSystem());
  // Off again with nothing to remove is no failure.
  test::await(autostart->disable());
}

TEST(XdgAutostart, AnEntryThatCannotBeWrittenLeavesTheSettingOff) {
  const Store store = freshStore();
  // The autostart folder's place is taken by a file.
  const QString dir = test::freshDir(QStringLiteral("blocked"));
  test::writeFile(dir + QStringLiteral("/autostart"), "not a folder");
  AppSettings s(store.prefs, std::make_shared<XdgAutostart>(dir + QStringLiteral("/autostart")));
  EXPECT_THROW(test::await(s.setStartWithSystem(true)), AppException);
  EXPECT_FALSE(s.startWithSystem());
  EXPECT_FALSE(store.prefs->contains(AppSettings::kStartWithSystem));
}

// ---- The Run key, through reg (the fake one: byte-exact output, state in a file)

std::optional<QString> runValue() {
  const QString state =
      test::readFile(qEnvironmentVariable("VEDOVOZI_FAKE_STATE_DIR") + QStringLiteral("/fake-registry.txt"));
  for (const QString& line : state.split(u'\n')) {
    const QStringList f = line.split(u'\t');
    if (f.size() == 4 &&
        f[0].compare(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                     Qt::CaseInsensitive) == 0 &&
        f[1] == QLatin1String("VedovOZI")) {
      EXPECT_EQ(f[2], QStringLiteral("REG_SZ"));
      return f[3];
    }
  }
  return std::nullopt;
}

QStringList regCalls() {
  const QString log =
      test::readFile(qEnvironmentVariable("VEDOVOZI_FAKE_STATE_DIR") + QStringLiteral("/fake-reg-calls.log"));
  QStringList verbs;
  for (const QString& line : log.split(u'\n', Qt::SkipEmptyParts)) verbs << line.section(u'\t', 0, 0);
  return verbs;
}

TEST(RunKeyAutostart, TheSettingWritesTheQuotedProgramAndRemovesIt) {
  test::freshFakeRegistry();
  const Store store = freshStore();
  auto autostart = std::make_shared<RunKeyAutostart>(ProcessRunner::system());
  AppSettings s(store.prefs, autostart);

  test::await(s.setStartWithSystem(true));
  // Quoted: Windows would otherwise try "C:\Program" for a path with blanks.
  EXPECT_EQ(runValue(), QStringLiteral("\"") + Autostart::programPath() + QStringLiteral("\" --autostart"));
  EXPECT_TRUE(test::await(autostart->isEnabled()));
  EXPECT_TRUE(AppSettings(reopen(store), autostart).startWithSystem());

  const QString blanks = QStringLiteral("C:\\Program Files\\VedovOZI\\revididi_voduzi.exe");
  test::await(autostart->enable(blanks));
  EXPECT_EQ(runValue(), QStringLiteral("\"C:\\Program Files\\VedovOZI\\revididi_voduzi.exe\" --autostart"));

  test::await(s.setStartWithSystem(false));
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_FALSE(test::await(autostart->isEnabled()));

  // Nothing to remove: a look, and no delete.
  const int before = regCalls().size();
  test::await(autostart->disable());
  EXPECT_EQ(regCalls().mid(before), QStringList{QStringLiteral("query")});
}

TEST(RunKeyAutostart, ARefusedWriteLeavesTheSettingAndTheKeyAsTheyWere) {
  test::freshFakeRegistry();
  const Store store = freshStore();
  AppSettings s(store.prefs, std::make_shared<RunKeyAutostart>(ProcessRunner::system()));
  qputenv("VEDOVOZI_FAKE_REG_FAIL", "add");
  try {
    test::await(s.setStartWithSystem(true));
    ADD_FAILURE() << "no failure";
  } catch (const AppException& e) {
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Could not add the Run entry: reg exited with 1")))
        << e.message().toStdString();
  }
  qunsetenv("VEDOVOZI_FAKE_REG_FAIL");
  EXPECT_FALSE(s.startWithSystem());
  EXPECT_EQ(runValue(), std::nullopt);

  test::await(s.setStartWithSystem(true));
  qputenv("VEDOVOZI_FAKE_REG_FAIL", "delete");
  EXPECT_THROW(test::await(s.setStartWithSystem(false)), AppException);
  qunsetenv("VEDOVOZI_FAKE_REG_FAIL");
  EXPECT_TRUE(s.startWithSystem()) << "the entry is still there, and so is the setting";
  EXPECT_TRUE(runValue().has_value());
}

}  // namespace
}  // namespace vedovozi
