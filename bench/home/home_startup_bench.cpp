// A signed-in user's start: the real host program, with "Remember password" and "Log in
// automatically" stored, signs in against the reference backend program and shows the home screen.
// For each start it measures the time from starting the process to the first drawn frame (the home
// screen's), the time until the dashboard has loaded its connections, and the resident memory then.
//
//   bench_home_startup [--runs N]
//
// The backend runs on an ephemeral loopback port with a copy of this build's key pair
// (<build>/dev-backend, made by scripts/test.sh), the demo catalogue and an account with an active
// subscription. Each run gets a fresh HOME whose preferences are written by this program itself
// (`--prepare`, run with that HOME) through the client's own session store.
#include "bench/support/process_figures.h"

#include "app/platform/preferences.h"
#include "app/services/session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString kEmail = QStringLiteral("bench@vedovozi.local");
const QString kPassword = QStringLiteral("bench start 1");

using vedovozi::bench::residentKb;
using vedovozi::bench::stats;
using vedovozi::bench::Stats;

bool run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
  QProcess p;
  if (!env.isEmpty()) p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  p.waitForFinished(60000);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "failed: %s %s\n", program.toLocal8Bit().constData(),
                 args.join(QLatin1Char(' ')).toLocal8Bit().constData());
    return false;
  }
  return true;
}

int freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// In the child, with HOME set: the stored options of a user who ticked both boxes and whose last
// session has ended (the e-mail stays, the token is gone), so the start signs in by itself.
int prepare(const QString& url) {
  vedovozi::SessionStore session;
  bool done = false;
  auto task = [&]() -> QCoro::Task<void> {
    co_await session.load();
    co_await session.setServerUrl(url);
    co_await session.save(QStringLiteral("ended"), kEmail, std::nullopt);
    co_await session.clear();
    co_await session.saveLoginOptions(true, kEmail, kPassword, true);
    done = true;
  }();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 3 && args[1] == QLatin1String("--prepare")) return prepare(args[2]);
  int runs = 10;
  for (int i = 1; i + 1 < args.size(); ++i)
    if (args[i] == QLatin1String("--runs")) runs = std::max(1, args[i + 1].toInt());

  const QString host = QStringLiteral(VEDOVOZI_HOST_PROGRAM);
  const QString backend = QStringLiteral(VEDOVOZI_BACKEND_PROGRAM);
  QTemporaryDir data;
  const QString keyDir = QStringLiteral(VEDOVOZI_BUILD_KEY_DIR);
  for (const char* name : {"server_x25519.key", "server_x25519.pub"})
    if (!QFile::copy(keyDir + QLatin1Char('/') + QLatin1String(name), data.path() + QLatin1Char('/') + QLatin1String(name))) {
      std::fprintf(stderr, "no key pair in %s (build with scripts/test.sh's configuration)\n",
                   keyDir.toLocal8Bit().constData());
      return 1;
    }
  const QStringList admin{QStringLiteral("admin"), QStringLiteral("--data"), data.path()};
  if (!run(backend, admin + QStringList{QStringLiteral("seed-demo")}) ||
      !run(backend, admin + QStringList{QStringLiteral("create-user"), kEmail, kPassword, QStringLiteral("Bench User")}) ||
      !run(backend, admin + QStringList{QStringLiteral("activate"), kEmail, QStringLiteral("standard"),
                                        QStringLiteral("monthly")}))
    return 1;
  const int port = freePort();
  const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
  QProcess server;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.setStandardOutputFile(data.path() + QStringLiteral("/backend.log"));
  server.start(backend, {QStringLiteral("serve"), QStringLiteral("--data"), data.path(), QStringLiteral("--listen"),
                         QStringLiteral("127.0.0.1:%1").arg(port)});
  for (int i = 0; i < 200; ++i) {
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    if (probe.waitForConnected(50)) break;
    QThread::msleep(25);
  }

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VEDOVOZI_HOST_TRACE"), QStringLiteral("1"));
  if (env.value(QStringLiteral("DISPLAY")).isEmpty() && env.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty())
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  std::printf("program: %s\nbackend: %s\nplatform: %s\nruns: %d\n", host.toLocal8Bit().constData(),
              url.toLocal8Bit().constData(),
              env.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("(display)")).toLocal8Bit().constData(),
              runs);

  std::vector<double> drawnMs, loadedMs, rssMb;
  int status = 0;
  for (int r = 0; r < runs && status == 0; ++r) {
    QTemporaryDir home;
    QProcessEnvironment runEnv = env;
    runEnv.insert(QStringLiteral("HOME"), home.path());
    runEnv.insert(QStringLiteral("TMPDIR"), home.path());
    runEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    runEnv.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    if (!run(QCoreApplication::applicationFilePath(), {QStringLiteral("--prepare"), url}, runEnv)) return 1;

    QProcess client;
    client.setProcessEnvironment(runEnv);
    client.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    client.start(host, {});
    QByteArray err;
    double drawn = -1, loaded = -1;
    while (clock.elapsed() < 30000 && loaded < 0) {
      client.waitForReadyRead(5);
      err += client.readAllStandardError();
      if (drawn < 0 && err.contains("host: first frame drawn")) drawn = clock.nsecsElapsed() / 1e6;
      if (err.contains("app: dashboard loaded")) loaded = clock.nsecsElapsed() / 1e6;
      if (client.state() == QProcess::NotRunning) break;
    }
    if (drawn < 0 || loaded < 0) {
      std::fprintf(stderr, "run %d: no home screen with a loaded dashboard\n%s\n", r + 1, err.constData());
      status = 1;
    } else {
      const long rss = residentKb(client.processId());
      drawnMs.push_back(drawn);
      loadedMs.push_back(loaded);
      rssMb.push_back(rss / 1024.0);
      std::printf("run %2d: first frame %.1f ms, dashboard loaded %.1f ms, resident %.1f MB\n", r + 1, drawn,
                  loaded, rss / 1024.0);
    }
    client.terminate();
    client.waitForFinished(10000);
  }
  server.terminate();
  server.waitForFinished(5000);
  if (status != 0) return status;
  const Stats d = stats(drawnMs), l = stats(loadedMs), m = stats(rssMb);
  std::printf("first frame of the home screen (ms): min %.1f  median %.1f  max %.1f\n", d.min, d.median, d.max);
  std::printf("dashboard loaded (ms):               min %.1f  median %.1f  max %.1f\n", l.min, l.median, l.max);
  std::printf("resident once loaded (MB):           min %.1f  median %.1f  max %.1f\n", m.min, m.median, m.max);
  return 0;
}
