// Starts the real host program again and again and measures, for each start, the time from
// starting the process to its first drawn frame, and its resident memory one second later.
//
//   bench_startup [--runs N] [--program PATH] [--seed-with PROGRAM --email E --password P]
//
// Each run gets a fresh HOME (a first start: no session, the login screen). With --seed-with, the
// sign-in options (remembered password, automatic sign-in) are stored in that HOME first by
// `PROGRAM --seed HOME --email E --password P`, so the client signs in at start and its first
// screen is the home screen. The platform is the
// current display, or the offscreen one without a display. The host reports its first frame on
// standard error when VEDOVOZI_HOST_TRACE is set.
#include "bench/support/process_figures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using vedovozi::bench::residentKb;
using vedovozi::bench::stats;
using vedovozi::bench::Stats;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int runs = 10;
  QString program = QStringLiteral(VEDOVOZI_HOST_PROGRAM);
  QString seedWith, email, password;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--runs")) runs = std::max(1, args[i + 1].toInt());
    if (args[i] == QLatin1String("--program")) program = args[i + 1];
    if (args[i] == QLatin1String("--seed-with")) seedWith = args[i + 1];
    if (args[i] == QLatin1String("--email")) email = args[i + 1];
    if (args[i] == QLatin1String("--password")) password = args[i + 1];
  }

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VEDOVOZI_HOST_TRACE"), QStringLiteral("1"));
  if (env.value(QStringLiteral("DISPLAY")).isEmpty() &&
      env.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty())
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  std::printf(
      "program: %s\nplatform: %s\nruns: %d\n", program.toLocal8Bit().constData(),
      env.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("(display)")).toLocal8Bit().constData(),
      runs);

  std::vector<double> shownMs, drawnMs, rssMb;
  for (int run = 0; run < runs; ++run) {
    QTemporaryDir home;
    // Everything the client stores stays in the run's own folder.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("TMPDIR"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    if (!seedWith.isEmpty()) {
      QProcess seed;
      seed.setProcessEnvironment(env);
      seed.start(seedWith, {QStringLiteral("--seed"), home.path(), QStringLiteral("--email"), email,
                            QStringLiteral("--password"), password});
      if (!seed.waitForFinished(30000) || seed.exitCode() != 0) {
        std::fprintf(stderr, "run %d: could not store the sign-in options\n%s\n", run + 1,
                     seed.readAllStandardError().constData());
        return 1;
      }
    }
    QProcess host;
    host.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    host.setReadChannel(QProcess::StandardError);
    host.start(program, {});
    QByteArray err;
    double shown = -1, drawn = -1;
    while (clock.elapsed() < 30000 && drawn < 0) {
      host.waitForReadyRead(5);
      err += host.readAllStandardError();
      if (shown < 0 && err.contains("host: window shown at first frame")) shown = clock.nsecsElapsed() / 1e6;
      if (err.contains("host: first frame drawn")) drawn = clock.nsecsElapsed() / 1e6;
      if (host.state() == QProcess::NotRunning) break;
    }
    if (drawn < 0) {
      std::fprintf(stderr, "run %d: no first frame\n%s\n", run + 1, err.constData());
      return 1;
    }
    QThread::msleep(1000);
    const long rss = residentKb(host.processId());
    host.terminate();
    host.waitForFinished(10000);
    shownMs.push_back(shown);
    drawnMs.push_back(drawn);
    rssMb.push_back(rss / 1024.0);
    std::printf("run %2d: shown %.1f ms, first frame %.1f ms, resident %.1f MB\n", run + 1, shown, drawn,
                rss / 1024.0);
  }
  const Stats s = stats(shownMs), d = stats(drawnMs), r = stats(rssMb);
  std::printf("window shown  (ms): min %.1f  median %.1f  max %.1f\n", s.min, s.median, s.max);
  std::printf("first frame   (ms): min %.1f  median %.1f  max %.1f\n", d.min, d.median, d.max);
  std::printf("resident 1 s after (MB): min %.1f  median %.1f  max %.1f\n", r.min, r.median, r.max);
  return 0;
}
