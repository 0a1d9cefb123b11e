// The download (progress, names, broken bodies), the verification of the signature, the unpacking
// (hostile names refused), the installer scripts (the PowerShell text byte for byte; the shell
// script run for real) and the clean-up of leftovers.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/services/update_service.h"
#include "app/services/vpn_log.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_env.h"
#include "tests/support/update_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <filesystem>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

using test::HttpAnswer;
using test::LoopbackHttp;
using test::ZipEntry;

QString failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return errorText(e);
  }
  return QString();
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnLog::resetForTests();
    UpdateService::resetEnvironmentForTests();
    root = test::freshDir(QStringLiteral("update"));
    temp = root + QStringLiteral("/tmp");
    install = root + QStringLiteral("/install");
    QDir().mkpath(temp);
    QDir().mkpath(install);
    program = install + QStringLiteral("/revididi_voduzi");
    test::writeFile(program, "old program");
    key = test::newSigningKey();
    UpdateEnvironment& env = UpdateService::environment();
    env.tempDir = [this] { return temp; };
    env.programPath = [this] { return program; };
    env.publicKey = [this] { return key.publicKey; };
    env.disconnectVpn = [this]() -> QCoro::Task<void> {
      steps.append(QStringLiteral("disconnect"));
      co_return;
    };
    env.startDetached = [this](const QString& p, const QStringList& args) {
      if (startFails) throw AppException(QStringLiteral("Cannot start ") + p);
      steps.append(QStringLiteral("start"));
      started = p;
      startArgs = args;
    };
    env.exitProcess = [this](int code) { steps.append(QStringLiteral("exit %1").arg(code)); };
  }
  void TearDown() override { UpdateService::resetEnvironmentForTests(); }

  // Serves the archive and its signature at /files/NAME and /files/NAME.sig.
  void serve(const QByteArray& name, const QByteArray& archive, std::optional<QByteArray> signature) {
    http.on("/files/" + name, HttpAnswer{.headers = {{"Content-Type", "application/zip"}}, .body = archive});
    if (signature) http.on("/files/" + name + ".sig", HttpAnswer{.body = *signature});
  }
  QString download(const QString& name = QStringLiteral("pkg.zip"), qint64 sizeBytes = 0) {
    return test::await(UpdateService::download(http.url(QStringLiteral("/files/") + name), {}, sizeBytes));
  }
  // What the temporary folder holds, names only.
  QStringList tempEntries() const {
    return QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }
  // The archive's path is ours: "update.zip" in a fresh "vedovozi-update-*" folder of the temporary folder.
  void expectOwnPath(const QString& path) const {
    const QFileInfo info(path);
    EXPECT_EQ(info.fileName(), QStringLiteral("update.zip"));
    EXPECT_EQ(info.absolutePath().section(QLatin1Char('/'), 0, -2), QFileInfo(temp).absoluteFilePath());
    EXPECT_TRUE(
        info.absolutePath().section(QLatin1Char('/'), -1).startsWith(QLatin1String("vedovozi-update-")))
        << path.toStdString();
  }
  // Downloads a signed archive of `entries` and installs it (the POSIX way, as on this system).
  QString installEntries(const QList<ZipEntry>& entries) {
    const QByteArray zip = test::makeZip(entries);
    serve("pkg.zip", zip, test::sign(key, zip));
    const QString path = download();
    return failureText([&] { test::await(UpdateService::_installPosix(path)); });
  }
  QString staging() const { return install + QStringLiteral("/_update_staging"); }

  LoopbackHttp http;
  QString root, temp, install, program;
  test::SigningKey key;
  QStringList steps;
  bool startFails = false;
  QString started;
  QStringList startArgs;
};

// ---- Download ----

TEST_F(UpdateInstall, DownloadReportsEveryChunkAgainstTheAnnouncedLength) {
  const QByteArray body(3 * 1048576 + 300000, 'z');
  http.on("/files/pkg.zip", HttpAnswer{.body = body, .chunkSize = 256 * 1024});
  QList<std::pair<double, QString>> reports;
  const QString path = test::await(
      UpdateService::download(http.url(QStringLiteral("/files/pkg.zip")), [&](double f, const QString& l) {
        reports.append({f, l});
      }));
  expectOwnPath(path);
  EXPECT_EQ(test::readFile(path), body);
  ASSERT_GE(reports.size(), 2);
  for (qsizetype i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  EXPECT_DOUBLE_EQ(reports.last().first, 1.0);
  EXPECT_EQ(reports.last().second, QStringLiteral("3.3 MB / 3.3 MB"));
  EXPECT_TRUE(reports.first().second.endsWith(QLatin1String(" MB / 3.3 MB")));
}

TEST_F(UpdateInstall, DownloadWithoutLengthCountsUpWithoutATotal) {
  const QByteArray body(qint64(3.1 * 1048576), 'z');
  http.on("/files/pkg.zip", HttpAnswer{.body = body, .contentLength = false, .chunkSize = 512 * 1024});
  QList<std::pair<double, QString>> reports;
  test::await(
      UpdateService::download(http.url(QStringLiteral("/files/pkg.zip")), [&](double f, const QString& l) {
        reports.append({f, l});
      }));
  ASSERT_GE(reports.size(), 2);
  for (const auto& [fraction, label] : reports) {
    EXPECT_EQ(fraction, 0.0);
    EXPECT_FALSE(label.contains(QLatin1Char('/'))) << label.toStdString();
  }
  EXPECT_EQ(reports.last().second, QStringLiteral("3.1 MB"));
}

TEST(UpdateDownloadParts, LabelsAndNames) {
  EXPECT_EQ(UpdateService::_progressLabel(419430, 0), QStringLiteral("0.4 MB"));
  EXPECT_EQ(UpdateService::_progressLabel(12897485, 47815066), QStringLiteral("12.3 MB / 45.6 MB"));
  EXPECT_EQ(UpdateService::_progressLabel(0, 1), QStringLiteral("0.0 MB / 0.0 MB"));

  EXPECT_EQ(UpdateService::_signatureUrl(QStringLiteral("http://h:1/u/pkg.zip?sig=x&t=2")),
            QStringLiteral("http://h:1/u/pkg.zip.sig?sig=x&t=2"));
}

// The server names nothing on this machine: whatever the URL's last part, the archive goes into a
// folder made for it, and a file of the user's with that name is neither replaced nor deleted.
TEST_F(UpdateInstall, TheArchiveGetsAFolderAndNamesOfItsOwn) {
  test::writeFile(temp + QStringLiteral("/keepme.txt"), "the user's own file");
  const QByteArray zip = test::makeZip({{QStringLiteral("a.txt"), "a"}});
  serve("keepme.txt", zip, test::sign(key, zip));
  const QString path =
      test::await(UpdateService::download(http.url(QStringLiteral("/files/keepme.txt?sig=x")), {}));
  expectOwnPath(path);
  EXPECT_EQ(test::readFile(path), zip);
  EXPECT_EQ(test::readFile(path + QStringLiteral(".sig")), test::sign(key, zip));
  ASSERT_EQ(http.requests().size(), 2);
  EXPECT_EQ(http.requests()[1].target, "/files/keepme.txt.sig?sig=x");
#ifndef _WIN32
  EXPECT_EQ(QFile::permissions(QFileInfo(path).absolutePath()) & 0x0077, 0) << "only the owner may look in";
#endif

  // A second download gets a folder of its own; a failed verification removes the archive and
  // its folder, and the user's file is still there.
  http.on("/files/keepme.txt.sig", HttpAnswer{.status = 404});
  const QString second = download(QStringLiteral("keepme.txt"));
  expectOwnPath(second);
  EXPECT_NE(QFileInfo(second).absolutePath(), QFileInfo(path).absolutePath());
  EXPECT_TRUE(failureText([&] {
                test::await(UpdateService::_installPosix(second));
              }).contains(QLatin1String("failed verification")));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(second).absolutePath()));
  EXPECT_EQ(test::readFile(temp + QStringLiteral("/keepme.txt")), "the user's own file");
}

// The record's size caps the download (the check's answer says 1,000 bytes, the server sends more):
// it stops at the cap whether the length is announced or not, and nothing of it stays.
TEST_F(UpdateInstall, TheDownloadStopsAtTheRecordsSize) {
  const QByteArray big(300 * 1024, 'z');
  struct Case {
    const char* name;
    HttpAnswer answer;
  };
  const Case cases[] = {
      {"Announced", HttpAnswer{.body = big}},
      {"Unannounced", HttpAnswer{.body = big, .contentLength = false, .chunkSize = 16 * 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.on("/files/big.zip", c.answer);
    qint64 most = 0;
    const QString failure = failureText([&] {
      test::await(UpdateService::download(
          http.url(QStringLiteral("/files/big.zip")),
          [&](double, const QString& label) {
            most = std::max<qint64>(most, label.section(' ', 0, 0).toDouble() * 1048576);
          },
          1000));
    });
    EXPECT_TRUE(failure.contains(QLatin1String("larger than announced"))) << failure.toStdString();
    EXPECT_LE(most, 1000 + 1048576 / 20) << "no more than the cap was taken in";
    EXPECT_EQ(tempEntries(), QStringList()) << "nothing of it stays";
  }
  // Exactly the record's size is fine.
  http.on("/files/fits.zip", HttpAnswer{.body = QByteArray(1000, 'y')});
  EXPECT_EQ(QFileInfo(download(QStringLiteral("fits.zip"), 1000)).size(), 1000);
}

TEST_F(UpdateInstall, DownloadFailures) {
  http.on("/files/missing.zip", HttpAnswer{.status = 404, .body = "gone"});
  EXPECT_EQ(failureText([&] { download(QStringLiteral("missing.zip")); }),
            QStringLiteral("Exception: Download failed (HTTP 404)"));
  EXPECT_EQ(tempEntries(), QStringList());

  // Refused connection: nothing written.
  const QString refused = QStringLiteral("http://127.0.0.1:%1/files/pkg.zip").arg(test::freeLoopbackPort());
  EXPECT_FALSE(failureText([&] { test::await(UpdateService::download(refused, {})); }).isEmpty());
  EXPECT_EQ(tempEntries(), QStringList());

  // A body cut short: the transfer fails with the transport's error, and the partial file goes
  // with the download's folder.
  http.on("/files/short.zip", HttpAnswer{.body = QByteArray(1000, 'x'), .announcedLength = 5000});
  const QString cut = failureText([&] { download(QStringLiteral("short.zip")); });
  EXPECT_FALSE(cut.isEmpty());
  EXPECT_FALSE(cut.startsWith(QLatin1String("Exception: Download failed (HTTP")));
  EXPECT_EQ(tempEntries(), QStringList());

  // The temporary folder not writable.
  temp = root + QStringLiteral("/no-such-folder");
  http.on("/files/pkg.zip", HttpAnswer{.body = "x"});
  EXPECT_TRUE(failureText([&] { download(); }).startsWith(QLatin1String("Exception: Cannot create file")));
}

TEST_F(UpdateInstall, AnEmptyBodyGivesAnEmptyFileThatFailsVerification) {
  http.on("/files/pkg.zip", HttpAnswer{.body = ""});
  const QString path = download();
  EXPECT_TRUE(QFileInfo::exists(path));
  EXPECT_EQ(QFileInfo(path).size(), 0);
  EXPECT_TRUE(failureText([&] {
                test::await(UpdateService::_installPosix(path));
              }).contains(QLatin1String("The update package failed verification")));
  EXPECT_FALSE(QFileInfo::exists(path));
}

// ---- Verification ----

struct SignatureCase {
  const char* name;
  bool flipArchive;
  bool flipSignature;
  bool serveSignature;
  bool buildHasKey;
  bool staleSignature;  // a valid signature of another archive is left from an earlier download
  bool ok;
};

class UpdateSignatures : public UpdateInstall, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(UpdateSignatures, OnlyAnArchiveSignedByThePublisherIsUnpacked) {
  const SignatureCase& c = GetParam();
  QByteArray zip = test::makeZip({{QStringLiteral("revididi_voduzi"), "new program", false, 0755},
                                  {QStringLiteral("data/app.so"), "new library"}});
  QByteArray signature = test::sign(key, zip);
  if (c.flipArchive) zip[zip.size() / 2] = static_cast<char>(zip[zip.size() / 2] ^ 0x04);
  if (c.flipSignature) signature[10] = static_cast<char>(signature[10] ^ 0x01);
  if (!c.buildHasKey) UpdateService::environment().publicKey = [] { return QByteArray(); };
  if (c.staleSignature) {
    const QByteArray other = test::makeZip({{QStringLiteral("other"), "x"}});
    test::writeFile(temp + QStringLiteral("/update.zip.sig"), test::sign(key, other));
  }
  serve("pkg.zip", zip, c.serveSignature ? std::optional<QByteArray>(signature) : std::nullopt);
  const auto before = test::snapshot(install);
  const QString path = download();
  const QString failure = failureText([&] { test::await(UpdateService::_installPosix(path)); });

  if (c.ok) {
    EXPECT_EQ(failure, QString());
    EXPECT_EQ(test::readFile(staging() + QStringLiteral("/revididi_voduzi")), "new program");
    EXPECT_EQ(test::readFile(staging() + QStringLiteral("/data/app.so")), "new library");
    EXPECT_TRUE(QFileInfo(staging() + QStringLiteral("/revididi_voduzi")).isExecutable());
    EXPECT_EQ(steps, (QStringList{"disconnect", "start", "exit 0"}));
    EXPECT_TRUE(QFileInfo::exists(path)) << "the archive stays in the temporary folder";
    return;
  }
  EXPECT_TRUE(failure.startsWith(QLatin1String("Exception: The update package failed verification")))
      << failure.toStdString();
  EXPECT_FALSE(QFileInfo::exists(path)) << "a rejected archive is deleted";
  EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".sig")));
  EXPECT_EQ(test::snapshot(install), before) << "nothing extracted or replaced";
  EXPECT_TRUE(steps.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSignatures,
    ::testing::Values(SignatureCase{"Valid", false, false, true, true, false, true},
                      SignatureCase{"ArchiveBitFlipped", true, false, true, true, false, false},
                      SignatureCase{"SignatureBitFlipped", false, true, true, true, false, false},
                      SignatureCase{"SignatureMissing", false, false, false, true, false, false},
                      SignatureCase{"StaleSignatureIsNotUsed", false, false, false, true, true, false},
                      SignatureCase{"BuildWithoutKey", false, false, true, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Unpacking ----

TEST_F(UpdateInstall, NamesThatLeaveTheStagingFolderAreRefused) {
  const char* hostile[] = {"..\\lib.dll", "../x",  "/abs",      "\\abs",
                           "C:x",         "c:\\x", "a/../../x", "a\\..\\..\\x"};
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    steps.clear();
    QFile::remove(install + QStringLiteral("/_dedav_update.sh"));
    const QString failure = installEntries({{QStringLiteral("first.txt"), "1"},
                                            {QString::fromUtf8(name), "evil"},
                                            {QStringLiteral("last.txt"), "3"}});
    EXPECT_EQ(failure, QStringLiteral("Exception: The update package holds an entry outside its folder: ") +
                           QString::fromUtf8(name));
    // Stopped at that entry: what came before is staged, nothing after, no script, no start.
    EXPECT_TRUE(QFileInfo::exists(staging() + QStringLiteral("/first.txt")));
    EXPECT_FALSE(QFileInfo::exists(staging() + QStringLiteral("/last.txt")));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/_dedav_update.sh")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/x")));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/lib.dll")));
    EXPECT_TRUE(steps.isEmpty());
  }
  // Inside after resolving is fine.
  EXPECT_EQ(UpdateService::_entryTarget(QStringLiteral("/s"), QStringLiteral("a/../b.txt")),
            QStringLiteral("/s/b.txt"));
  EXPECT_EQ(UpdateService::_entryTarget(QStringLiteral("/s"), QStringLiteral("a\\b.txt")),
            QStringLiteral("/s/a/b.txt"));
}

TEST_F(UpdateInstall, UnpackFailures) {
  // Signed, but not a ZIP: the reader's own error.
  const QByteArray garbage = "this is not an archive";
  serve("pkg.zip", garbage, test::sign(key, garbage));
  QString path = download();
  EXPECT_EQ(failureText([&] { test::await(UpdateService::_installPosix(path)); }),
            QStringLiteral("Exception: Not a zip archive"));

  // A file where the next entry needs a folder.
  const QString failure = installEntries({{QStringLiteral("x"), "file"}, {QStringLiteral("x/y"), "inner"}});
  EXPECT_EQ(failure, QStringLiteral("Exception: Cannot create file ") + staging() + QStringLiteral("/x/y"));
}

// ---- The scripts ----

// The bytes as Windows PowerShell 5.1 would see them without a byte order mark: one byte per
// character in the ANSI code page. Only what matters here is exact: the bytes that decode to a
// quote character (which ends a PowerShell string); the others become U+FFFD.
QString decodeAnsi(const QByteArray& bytes, int codePage) {
  QString out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    char16_t c = b < 0x80 ? char16_t(b) : u'\uFFFD';
    switch (b) {
      case 0x82:
        c = u'\u201A';
        break;
      case 0x84:
        c = u'\u201E';
        break;
      case 0x8B:
        c = u'\u2039';
        break;
      case 0x91:
        c = u'\u2018';
        break;
      case 0x92:
        c = u'\u2019';
        break;
      case 0x93:
        c = u'\u201C';
        break;
      case 0x94:
        c = u'\u201D';
        break;
      case 0x9B:
        c = u'\u203A';
        break;
      case 0xAB:
        c = u'\u00AB';
        break;
      case 0xBB:
        c = u'\u00BB';
        break;
      default:
        if (codePage == 1252 && b >= 0xA0) c = char16_t(b);
        if (codePage == 1251 && b >= 0xC0) c = char16_t(0x0410 + (b - 0xC0));
    }
    out += QChar(c);
  }
  return out;
}

bool isSingleQuote(QChar c) {
  return c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B);
}

// The value of a PowerShell expression made of single-quoted texts and [char]0xXXXX joined by +
// (the form the script writes paths in), read the way PowerShell tokenises it: any of its single
// quotes ends a text, two in a row stand for one. Nothing when the expression is not of that form.
std::optional<QString> powerShellValue(QString expression) {
  expression = expression.trimmed();
  if (expression.startsWith(QLatin1Char('(')) && expression.endsWith(QLatin1Char(')')))
    expression = expression.mid(1, expression.size() - 2);
  QString value;
  qsizetype i = 0;
  auto skipBlanks = [&] {
    while (i < expression.size() && expression[i] == QLatin1Char(' ')) ++i;
  };
  for (;;) {
    skipBlanks();
    if (i < expression.size() && isSingleQuote(expression[i])) {
      for (++i;; ++i) {
        if (i >= expression.size()) return std::nullopt;
        if (isSingleQuote(expression[i])) {
          if (i + 1 < expression.size() && isSingleQuote(expression[i + 1])) {
            value += expression[++i];
            continue;
          }
          ++i;
          break;
        }
        value += expression[i];
      }
    } else if (expression.mid(i, 8) == QLatin1String("[char]0x")) {
      bool ok = false;
      const int code = expression.mid(i + 8, 4).toInt(&ok, 16);
      if (!ok) return std::nullopt;
      value += QChar(char16_t(code));
      i += 12;
    } else {
      return std::nullopt;
    }
    skipBlanks();
    if (i == expression.size()) return value;
    if (expression[i] != QLatin1Char('+')) return std::nullopt;
    ++i;
  }
}

TEST(UpdateScripts, ThePowerShellScriptIsTenLinesAfterAByteOrderMark) {
  const QString install = QStringLiteral("C:\\Users\\O'Brien\\VedovOZI");
  const QByteArray script = UpdateService::_windowsScript(
      install + QStringLiteral("\\_update_staging"), install,
      install + QStringLiteral("\\revididi_voduzi.exe"), QStringLiteral("revididi_voduzi.exe"));
  const QByteArray expected =
      "\xEF\xBB\xBF"
      "Start-Sleep -Milliseconds 900\n"
      "$src = 'C:\\Users\\O''Brien\\VedovOZI\\_update_staging'\n"
      "$app = 'C:\\Users\\O''Brien\\VedovOZI'\n"
      "$proc = Get-Process | Where-Object { $_.Path -eq 'C:\\Users\\O''Brien\\VedovOZI\\revididi_voduzi.exe' "
      "}\n"
      "if ($proc) { $proc | Stop-Process -Force }\n"
      "Start-Sleep -Milliseconds 500\n"
      "Get-ChildItem -LiteralPath $src -Force | Copy-Item -Destination $app -Recurse -Force\n"
      "Remove-Item -LiteralPath $src -Recurse -Force -ErrorAction SilentlyContinue\n"
      "Remove-Item -LiteralPath $MyInvocation.MyCommand.Path -Force -ErrorAction SilentlyContinue\n"
      "[void][Diagnostics.Process]::Start([IO.Path]::Combine($app, 'revididi_voduzi.exe'))\n";
  EXPECT_EQ(script, expected);
  EXPECT_EQ(script.count('\n'), 10);
  EXPECT_FALSE(script.contains('\r'));
}

// A user folder with Cyrillic, brackets (wildcards for -Path), an apostrophe and typographic
// quotes: every path reads back exactly, whether PowerShell honours the byte order mark (UTF-8) or
// reads the file in the Cyrillic or Western ANSI code page.
TEST(UpdateScripts, PathsReadTheSameInEveryCodePage) {
  const QString install = QStringLiteral(
      "C:\\Users\\\u0412\u0430\u0441\u044F [\u0442\u0435\u0441\u0442] O'Brien \u2018x\u2019 "
      "\u201Ay\u201B\\VedovOZI");
  const QString staging = install + QStringLiteral("\\_update_staging");
  const QString program = install + QStringLiteral("\\\u043A\u043B\u0438\u0435\u043D\u0442 [1].exe");
  const QString name = QStringLiteral("\u043A\u043B\u0438\u0435\u043D\u0442 [1].exe");
  const QByteArray script = UpdateService::_windowsScript(staging, install, program, name);
  ASSERT_TRUE(script.startsWith("\xEF\xBB\xBF")) << "Windows PowerShell 5.1 reads UTF-8 only after a BOM";
  const QByteArray body = script.mid(3);
  for (const char c : body) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "one byte beyond ASCII";

  const std::pair<const char*, QString> decodings[] = {{"utf-8", QString::fromUtf8(body)},
                                                       {"cp1251", decodeAnsi(body, 1251)},
                                                       {"cp1252", decodeAnsi(body, 1252)}};
  for (const auto& [encoding, text] : decodings) {
    SCOPED_TRACE(encoding);
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 11);
    auto between = [](const QString& line, const QString& before, const QString& after) {
      if (!line.startsWith(before) || !line.endsWith(after)) return QString();
      return line.mid(before.size(), line.size() - before.size() - after.size());
    };
    EXPECT_EQ(powerShellValue(between(lines[1], QStringLiteral("$src = "), QString())), staging);
    EXPECT_EQ(powerShellValue(between(lines[2], QStringLiteral("$app = "), QString())), install);
    EXPECT_EQ(
        powerShellValue(between(lines[3], QStringLiteral("$proc = Get-Process | Where-Object { $_.Path -eq "),
                                QStringLiteral(" }"))),
        program);
    EXPECT_EQ(powerShellValue(between(
                  lines[9], QStringLiteral("[void][Diagnostics.Process]::Start([IO.Path]::Combine($app, "),
                  QStringLiteral("))"))),
              name);
    // No path reaches a parameter that takes wildcards.
    for (const QString& line : lines) {
      EXPECT_FALSE(line.contains(QLatin1String("-Path "))) << line.toStdString();
      EXPECT_FALSE(line.contains(QLatin1String("Start-Process"))) << line.toStdString();
    }
  }
}

TEST_F(UpdateInstall, InstallWindowsWritesTheScriptAndStartsPowerShellDetached) {
  install = root + QStringLiteral("/it's mine");
  QDir().mkpath(install);
  program = install + QStringLiteral("/revididi_voduzi.exe");
  test::writeFile(program, "old");
  const QByteArray zip = test::makeZip({{QStringLiteral("revididi_voduzi.exe"), "new"}});
  serve("pkg.zip", zip, test::sign(key, zip));
  const QString path = download();
  EXPECT_EQ(failureText([&] { test::await(UpdateService::installWindows(path)); }), QString());

  const QString script = install + QStringLiteral("/_dedav_update.ps1");
  EXPECT_EQ(test::readFile(script), UpdateService::_windowsScript(staging(), install, program,
                                                                  QStringLiteral("revididi_voduzi.exe")));
  EXPECT_TRUE(
      test::readFile(script).contains("$app = '" + (root + QStringLiteral("/it''s mine")).toUtf8() + "'\n"));
  EXPECT_EQ(started, QStringLiteral("powershell.exe"));
  EXPECT_EQ(startArgs, (QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script}));
  // The connection goes down before the script starts; the process ends right after.
  EXPECT_EQ(steps, (QStringList{"disconnect", "start", "exit 0"}));
}

// A program folder this user may not write to (Program Files without elevation; here /proc, which
// refuses even root): the installation fails while the client runs, before anything is staged,
// the connection taken down or the installer started.
TEST_F(UpdateInstall, ANotWritableInstallFolderFailsWhileTheClientRuns) {
  const QByteArray zip = test::makeZip({{QStringLiteral("revididi_voduzi.exe"), "new"}});
  serve("pkg.zip", zip, test::sign(key, zip));
  const QString path = download();
  program = QStringLiteral("/proc/self/revididi_voduzi.exe");
  const QString failure = failureText([&] { test::await(UpdateService::installWindows(path)); });
  EXPECT_TRUE(
      failure.contains(QLatin1String("Cannot update VedovOZI in /proc/self: the folder is not writable")))
      << failure.toStdString();
  EXPECT_TRUE(steps.isEmpty());
}

TEST_F(UpdateInstall, AScriptThatCannotStartKeepsTheClientRunning) {
  startFails = true;
  EXPECT_EQ(installEntries({{QStringLiteral("a"), "a"}}), QStringLiteral("Exception: Cannot start /bin/sh"));
  EXPECT_EQ(steps, QStringList{"disconnect"});
}

// The shell script run for real: folders merged file by file, the staging folder and the script
// gone, the new program started from the install folder. A path with quotes and blanks on purpose.
TEST_F(UpdateInstall, TheShellScriptInstallsForReal) {
  install = root + QStringLiteral("/it's \"an\" $(odd) folder");
  QDir().mkpath(install + QStringLiteral("/data"));
  program = install + QStringLiteral("/revididi_voduzi");
  test::writeFile(program, "old");
  // Files already installed keep their own mode; the program is runnable, as installed.
  QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
  test::writeFile(install + QStringLiteral("/data/keep.txt"), "kept");
  test::writeFile(install + QStringLiteral("/data/readme.txt"), "old readme");
  // The "new program" leaves a mark where it was started from.
  const QByteArray newProgram = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n";
  UpdateService::environment().startDetached = [this](const QString& p, const QStringList& args) {
    steps.append(QStringLiteral("start"));
    QProcess::startDetached(p, args);
  };
  const QString failure = installEntries({{QStringLiteral("revididi_voduzi"), newProgram, false, 0755},
                                          {QStringLiteral("data/"), {}, true},
                                          {QStringLiteral("data/readme.txt"), "new readme"}});
  ASSERT_EQ(failure, QString());
  EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(install + QStringLiteral("/started.txt")); },
                              std::chrono::seconds(15)));
  EXPECT_EQ(test::readFile(program), newProgram);
  EXPECT_EQ(test::readFile(install + QStringLiteral("/data/readme.txt")), "new readme");
  EXPECT_EQ(test::readFile(install + QStringLiteral("/data/keep.txt")), "kept");
  EXPECT_TRUE(test::waitUntil([&] {
    return !QFileInfo::exists(staging()) && !QFileInfo::exists(install + QStringLiteral("/_dedav_update.sh"));
  }));
}

// ---- Clean-up ----

TEST_F(UpdateInstall, CleanupRemovesLeftoversOnly) {
  QDir().mkpath(staging() + QStringLiteral("/data"));
  test::writeFile(staging() + QStringLiteral("/data/x"), "x");
  test::writeFile(install + QStringLiteral("/_dedav_update.sh"), "script");
  test::writeFile(install + QStringLiteral("/client.exe.old"), "old");
  QDir().mkpath(install + QStringLiteral("/plugins.old/inner"));
  test::writeFile(install + QStringLiteral("/plugins.old/inner/p"), "p");
  test::writeFile(install + QStringLiteral("/notes.OLD"), "notes");
  test::writeFile(install + QStringLiteral("/old.txt"), "kept");
  // A link ending in ".old" goes; what it points at is not ours and stays.
  const QString outside = root + QStringLiteral("/outside");
  QDir().mkpath(outside);
  test::writeFile(outside + QStringLiteral("/precious"), "mine");
  QFile::link(outside, install + QStringLiteral("/link.old"));
  // Download folders of earlier runs go; the user's own files in the temporary folder stay.
  QDir().mkpath(temp + QStringLiteral("/vedovozi-update-a1B2c3"));
  test::writeFile(temp + QStringLiteral("/vedovozi-update-a1B2c3/update.zip"), "old archive");
  test::writeFile(temp + QStringLiteral("/keepme.txt"), "mine");

  test::await(UpdateService::cleanup());
  EXPECT_EQ(tempEntries(), QStringList{"keepme.txt"});
  const QStringList left = QDir(install).entryList(
      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  EXPECT_EQ(left, (QStringList{"notes.OLD", "old.txt", "revididi_voduzi"}));
  EXPECT_EQ(test::readFile(outside + QStringLiteral("/precious")), "mine");

  // Nothing to do: nothing changes, nothing is logged.
  const auto before = test::snapshot(install);
  test::await(UpdateService::cleanup());
  EXPECT_EQ(test::snapshot(install), before);
  EXPECT_TRUE(VpnLog::lines().isEmpty());
}

}  // namespace
}  // namespace vedovozi
