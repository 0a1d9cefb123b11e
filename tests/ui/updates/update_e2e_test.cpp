// End to end on a virtual display: the built client installed into a temporary folder updates
// itself from the reference backend. A newer version (the same program plus a marker file) is
// published as mandatory; the client shows the update screen, "Update now" is clicked, and the new
// version starts from the install folder with the marker present and no staging folder or script
// left. A tampered archive first: refused, with the install folder byte for byte as it was.
#include <gtest/gtest.h>

#include "backend/updates.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/update_archive.h"

#include <vedovozi_build_config.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>
#include <filesystem>

namespace vedovozi {
namespace {

namespace fs = std::filesystem;

constexpr QRgb kPrimary = 0xFF4F46E5;  // the filled "Update now" button

class VirtualDisplay {
 public:
  bool start() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return false;
    _server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1600x900x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
    QByteArray out;
    test::waitUntil([&] {
      out += _server.readAllStandardOutput();
      return out.contains('\n') || _server.state() == QProcess::NotRunning;
    });
    const QByteArray number = out.trimmed();
    if (number.isEmpty()) return false;
    _display = QStringLiteral(":") + QString::fromLatin1(number);
    return true;
  }
  ~VirtualDisplay() {
    _server.terminate();
    if (!_server.waitForFinished(5000)) _server.kill();
  }
  const QString& name() const { return _display; }

  void run(const QString& program, const QStringList& args) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), _display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(15000);
  }
  QImage screenshot(const QString& file) const {
    run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
    return QImage(file);
  }

 private:
  QProcess _server;
  QString _display;
};

QString screenshotPath(const QString& name) {
  const QString dir = qEnvironmentVariable("VEDOVOZI_BINARY_DIR", test::binDir() + QStringLiteral("/..")) +
                      QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

// The centre of the widest run of the button colour: the "Update now" button.
std::optional<QPoint> findButton(const QImage& shot) {
  int bestRun = 0;
  QPoint best;
  for (int y = 0; y < shot.height(); y += 2) {
    int run = 0;
    for (int x = 0; x < shot.width(); ++x) {
      run = shot.pixel(x, y) == kPrimary ? run + 1 : 0;
      if (run > bestRun) {
        bestRun = run;
        best = QPoint(x - run / 2, y);
      }
    }
  }
  if (bestRun < 150) return std::nullopt;
  return best;
}

// Pixels of the error text's red (#B3261E; smoothed text, so near the colour rather than exactly it).
int errorPixels(const QImage& shot) {
  int n = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb p = shot.pixel(x, y);
      n += std::abs(qRed(p) - 0xB3) < 25 && std::abs(qGreen(p) - 0x26) < 25 && std::abs(qBlue(p) - 0x1E) < 25
               ? 1
               : 0;
    }
  return n;
}

bool copyTree(const QString& from, const QString& to) {
  QDir().mkpath(to);
  QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
    if (it.fileInfo().isDir()) {
      QDir().mkpath(target);
    } else if (!QFile::copy(path, target)) {
      return false;
    }
  }
  return true;
}

// Processes whose executable is `program` (as /proc shows it).
QList<qint64> processesOf(const QString& program) {
  QList<qint64> pids;
  const QString canonical = QFileInfo(program).canonicalFilePath();
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool ok = false;
    const qint64 pid = name.toLongLong(&ok);
    if (!ok) continue;
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == canonical) pids.append(pid);
  }
  return pids;
}

// The installed client, its own HOME and preferences (the server URL of the test's backend).
class InstalledClient {
 public:
  InstalledClient(const QString& root, const QString& display, const QString& backendUrl) : _root(root) {
    QDir().mkpath(home());
    QDir().mkpath(tmp());
    QSettings prefs(home() + QStringLiteral("/.config/VedovOZI/VedovOZI.conf"), QSettings::IniFormat);
    prefs.setValue(QStringLiteral("dedav_server_url"), backendUrl);
    prefs.sync();
    _env = QProcessEnvironment::systemEnvironment();
    _env.insert(QStringLiteral("DISPLAY"), display);
    _env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    _env.insert(QStringLiteral("VEDOVOZI_HOST_TRACE"), QStringLiteral("1"));
    _env.insert(QStringLiteral("HOME"), home());
    _env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    _env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    _env.insert(QStringLiteral("TMPDIR"), tmp());
  }
  QString home() const { return _root + QStringLiteral("/home"); }
  QString tmp() const { return _root + QStringLiteral("/tmp"); }

  bool start(const QString& program) {
    _process.setProcessEnvironment(_env);
    _process.start(program, {});
    _trace.clear();
    return test::waitUntil(
        [&] {
          _trace += _process.readAllStandardError();
          return _trace.contains("host: window shown at first frame");
        },
        std::chrono::seconds(30));
  }
  QProcess& process() { return _process; }
  QByteArray trace() {
    _trace += _process.readAllStandardError();
    return _trace;
  }
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(_process.processId()), SIGTERM);
    if (!_process.waitForFinished(15000)) _process.kill();
  }
  ~InstalledClient() { stop(); }

 private:
  QString _root;
  QProcessEnvironment _env;
  QProcess _process;
  QByteArray _trace;
};

TEST(UpdateEndToEnd, TheInstalledClientUpdatesItself) {
  const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
  const QString import = QStandardPaths::findExecutable(QStringLiteral("import"));
  const QString keyFile =
      qEnvironmentVariable("VEDOVOZI_BINARY_DIR") + QStringLiteral("/dev-backend/update_ed25519.key");
  if (*build::kUpdatePubKeyB64 == '\0' || !QFileInfo::exists(keyFile))
    GTEST_SKIP() << "this build has no update key (scripts/test.sh makes one in <build>/dev-backend)";
  VirtualDisplay display;
  if (xdotool.isEmpty() || import.isEmpty() || !display.start())
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import (scripts/setup.sh installs them)";

  // The backend signs with the key whose public half this build holds.
  test::BackendFixture backend;
  fs::copy_file(keyFile.toStdString(), fs::path(backend.dataDir()) / "update_ed25519.key");
  if (wire::base64Encode(backend::loadUpdateKey(backend.dataDir()).publicKey) != build::kUpdatePubKeyB64)
    GTEST_SKIP() << "the key in " << keyFile.toStdString() << " is not the one this build was made with";

  // The client as installed: the host program and its data folder.
  const QString root = test::freshDir(QStringLiteral("e2e"));
  const QString installDir = root + QStringLiteral("/VedovOZI");
  const QString program = installDir + QStringLiteral("/revididi_voduzi");
  ASSERT_TRUE(copyTree(test::binDir() + QStringLiteral("/data"), installDir + QStringLiteral("/data")));
  ASSERT_TRUE(QFile::copy(test::binDir() + QStringLiteral("/revididi_voduzi"), program));

  // The "newer" version: the same files plus a marker, laid out like the install folder.
  QList<test::ZipEntry> entries;
  QDirIterator it(installDir, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    entries.append({QDir(installDir).relativeFilePath(path), test::readFile(path), false,
                    it.fileInfo().isExecutable() ? 0755 : 0644});
  }
  entries.append({QStringLiteral("update-marker.txt"), "9.9.9"});
  const QByteArray archive = test::makeZip(entries);
  const QString archiveFile = root + QStringLiteral("/client-9.9.9.zip");
  test::writeFile(archiveFile, archive);

  // 1. A tampered archive on the server: refused, nothing changes, the client stays up.
  backend::Release release = backend::publishUpdate(backend.dataDir(), "9.9.9", archiveFile.toStdString(),
                                                    true, "Signed test release.");
  {
    const fs::path stored = backend::updatesDir(backend.dataDir()) / release.file;
    QByteArray bytes = test::readFile(QString::fromStdString(stored.string()));
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    test::writeFile(QString::fromStdString(stored.string()), bytes);
  }
  const auto before = test::snapshot(installDir);
  {
    InstalledClient client(root + QStringLiteral("/tampered"), display.name(),
                           QString::fromStdString(backend.baseUrl()));
    ASSERT_TRUE(client.start(program)) << client.trace().toStdString();
    QImage shot;
    std::optional<QPoint> button;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          shot = display.screenshot(screenshotPath(QStringLiteral("e2e-update-screen")));
          button = findButton(shot);
          return button.has_value();
        },
        std::chrono::seconds(20)))
        << "no update screen; screenshot in "
        << screenshotPath(QStringLiteral("e2e-update-screen")).toStdString();
    display.run(xdotool, {QStringLiteral("mousemove"), QString::number(button->x()),
                          QString::number(button->y()), QStringLiteral("click"), QStringLiteral("1")});
    // Refused at verification: the archive arrives, is deleted, and the error shows in red.
    // It goes to update.zip in a download folder of the client's own in its temporary folder.
    auto downloaded = [&] {
      const QStringList found =
          QDir(client.tmp())
              .entryList({QStringLiteral("vedovozi-update-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
      return found.isEmpty()
                 ? QString()
                 : client.tmp() + QLatin1Char('/') + found.first() + QStringLiteral("/update.zip");
    };
    bool arrived = false;
    EXPECT_TRUE(test::waitUntil(
        [&] {
          arrived = arrived || QFileInfo::exists(downloaded());
          return arrived && downloaded().isEmpty();
        },
        std::chrono::seconds(60)));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(800));
    const QString shotFile = screenshotPath(QStringLiteral("e2e-update-tampered"));
    EXPECT_GT(errorPixels(display.screenshot(shotFile)), 200)
        << "no error shown; screenshot in " << shotFile.toStdString();
    EXPECT_EQ(downloaded(), QString()) << "the refused archive went with its folder";
    EXPECT_EQ(client.process().state(), QProcess::Running);
    EXPECT_EQ(test::snapshot(installDir), before) << "the install folder is byte for byte as it was";
  }

  // 2. The signed archive: the client updates itself and the new version starts.
  release = backend::publishUpdate(backend.dataDir(), "9.9.9", archiveFile.toStdString(), true,
                                   "Signed test release.");
  InstalledClient client(root + QStringLiteral("/signed"), display.name(),
                         QString::fromStdString(backend.baseUrl()));
  ASSERT_TRUE(client.start(program)) << client.trace().toStdString();
  const qint64 oldPid = client.process().processId();
  QImage shot;
  std::optional<QPoint> button;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        shot = display.screenshot(screenshotPath(QStringLiteral("e2e-update-screen")));
        button = findButton(shot);
        return button.has_value();
      },
      std::chrono::seconds(20)));
  display.run(xdotool, {QStringLiteral("mousemove"), QString::number(button->x()),
                        QString::number(button->y()), QStringLiteral("click"), QStringLiteral("1")});
  display.screenshot(screenshotPath(QStringLiteral("e2e-update-progress")));

  // The old client ends with exit code 0 once the installer runs.
  ASSERT_TRUE(client.process().waitForFinished(60000)) << client.trace().toStdString();
  EXPECT_EQ(client.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client.process().exitCode(), 0);

  // The new version, from the install folder, with the marker; no staging folder, no script.
  QList<qint64> running;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        running = processesOf(program);
        running.removeAll(oldPid);
        return !running.isEmpty() && QFileInfo::exists(installDir + QStringLiteral("/update-marker.txt")) &&
               !QFileInfo::exists(installDir + QStringLiteral("/_update_staging")) &&
               !QFileInfo::exists(installDir + QStringLiteral("/_dedav_update.sh"));
      },
      std::chrono::seconds(30)))
      << "new process: " << running.size();
  EXPECT_EQ(test::readFile(installDir + QStringLiteral("/update-marker.txt")), "9.9.9");
  EXPECT_EQ(test::readFile(program), test::readFile(test::binDir() + QStringLiteral("/revididi_voduzi")));
  EXPECT_TRUE(QFileInfo(program).isExecutable());
  // The new version is up and drawing: it shows the update screen again (it is still 1.2.x).
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return findButton(display.screenshot(screenshotPath(QStringLiteral("e2e-updated-client"))))
            .has_value();
      },
      std::chrono::seconds(30)));
  for (qint64 pid : running) ::kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_TRUE(test::waitUntil([&] { return processesOf(program).isEmpty(); }, std::chrono::seconds(15)));
  for (qint64 pid : processesOf(program)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace vedovozi
