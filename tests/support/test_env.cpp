/*
 * Gives a test process its own folders and environment, plus helpers for files, ports and waiting.
 * isolateProcess creates the temporary root that sandboxRoot and freshDir hand out, so it has to
 * run before them and before anything reads HOME or the XDG variables. The root lives in a
 * function-local static shared by these functions.
 */
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace vedovozi::test {
namespace {
QString& root() {
  static QString r;
  return r;
}
}  // namespace

void isolateProcess() {
  static std::unique_ptr<QTemporaryDir> dir;
  if (dir) return;
  dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vedovozi-test-XXXXXX"));
  // Setting the variable to any value, even an empty one, keeps the folder after the run for
  // inspection.
  dir->setAutoRemove(std::getenv("VEDOVOZI_KEEP_SANDBOX") == nullptr);
  root() = dir->path();
  const QString home = root() + QStringLiteral("/home");
  for (const char* sub : {"", "/.config", "/.local/share", "/.cache", "/tmp", "/Documents"})
    QDir().mkpath(home + QString::fromLatin1(sub));
  auto set = [](const char* name, const QString& value) { qputenv(name, value.toUtf8()); };
  set("HOME", home);
  set("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
  set("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
  set("XDG_CACHE_HOME", home + QStringLiteral("/.cache"));
  set("XDG_RUNTIME_DIR", home + QStringLiteral("/.cache"));
  set("TMPDIR", home + QStringLiteral("/tmp"));
  set("VEDOVOZI_FAKE_STATE_DIR", home);
  // The old PATH stays behind the fake folder, so programs without a fake are still found.
  const QByteArray path = qgetenv("PATH");
  set("PATH", fakeBinDir() + QLatin1Char(':') + QString::fromLocal8Bit(path));
  // Nothing a test does may reach past loopback through a proxy of the machine.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    qunsetenv(name);
  qputenv("no_proxy", "*");
}

QString sandboxRoot() {
  return root();
}

QString freshDir(const QString& name) {
  static int counter = 0;
  // The counter keeps repeated names apart: two calls with "a" give "d1-a" and "d2-a" when they
  // come first.
  const QString path = root() + QStringLiteral("/d%1-").arg(++counter) + name;
  QDir().mkpath(path);
  return path;
}

void storeClosedServerUrl() {
  const int port = freeLoopbackPort();
  QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("VedovOZI"),
                     QStringLiteral("VedovOZI"));
  settings.setValue(QStringLiteral("dedav_server_url"), QStringLiteral("http://127.0.0.1:%1").arg(port));
  // Written out at once, so a child process started next reads the URL from disk.
  settings.sync();
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, which makes bind pick a free one; getsockname then reads it
  // back.
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

QString fixturesDir() {
  return QStringLiteral(VEDOVOZI_TEST_FIXTURES);
}
QString fakeBinDir() {
  return QStringLiteral(VEDOVOZI_TEST_FAKEBIN);
}
QString binDir() {
  return QStringLiteral(VEDOVOZI_TEST_BINDIR);
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  while (!done()) {
    // One last look after the deadline, so a condition met during the final turn of the loop still
    // counts.
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace vedovozi::test
