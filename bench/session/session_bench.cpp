// The whole client in the states a user leaves it in all day, measured in its own process:
//   signed in:  resident memory once the home screen has loaded the account (auto-login start);
//   connected:  resident memory after N seconds connected (default 60) and the CPU the process used
//               meanwhile while idle (live ticker, tray, usage timer and self-check all running).
//
//   bench_session --email E --password P [--seconds N]
//   bench_session --seed HOME --email E --password P   (only stores the sign-in options in HOME, for
//                                                       bench_startup's signed-in starts)
//
// The library and the host's window are linked in and run exactly as the host program runs them
// (the same start-up sequence, screens and services); the core is the fake core found beside the
// program as "xray". The process runs in a private sandbox (HOME, XDG folders, TMPDIR, the fake
// reg/gsettings first on PATH), so no setting of the machine is touched, and holds the machine-wide
// core-ports lock. The backend is the one the build's API base names (bench/run.sh starts it).
// Output: lines "figure <name> <value> <unit>", and the connected client's threads by name.
#include "app/errors.h"
#include "app/screens/home/dashboard_data.h"
#include "app/services/api_service.h"
#include "app/services/session.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/engine.h"
#include "bench/support/process_figures.h"
#include "runner/engine_api.h"
#include "runner/host_window.h"
#include "runner/project.h"
#include "tests/support/core_ports_lock.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

using namespace vedovozi;

double residentMb() {
  const long kb = bench::residentKb();
  return kb < 0 ? -1 : kb / 1024.0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Runs the event loop for `ms` without polling (a polling wait would be measured as the client's).
void idle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool waitFor(const std::function<bool()>& done, int ms) {
  for (int waited = 0; !done(); waited += 50) {
    if (waited >= ms) return false;
    idle(50);
  }
  return true;
}

template <typename T>
std::optional<T> run(QCoro::Task<T> task, std::exception_ptr& error) {
  std::optional<T> out;
  bool finished = false;
  auto wrapper = [&]() -> QCoro::Task<void> {
    try {
      out = co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
  };
  auto t = wrapper();
  waitFor([&] { return finished; }, 120000);
  return out;
}

std::string reason(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e).toStdString();
  } catch (...) {
  }
  return "unknown error";
}

void figure(const char* name, double value, const char* unit) {
  std::printf("figure %s %.2f %s\n", name, value, unit);
  std::fflush(stdout);
}

void sandbox(const QString& root) {
  const QString home = root + QStringLiteral("/home");
  for (const char* sub : {"", "/.config", "/.local/share", "/.cache", "/tmp", "/Documents"})
    QDir().mkpath(home + QString::fromLatin1(sub));
  // The runtime folder must be the user's alone.
  QFile::setPermissions(home + QStringLiteral("/.cache"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  auto set = [](const char* name, const QString& value) { qputenv(name, value.toUtf8()); };
  set("HOME", home);
  set("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
  set("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
  set("XDG_CACHE_HOME", home + QStringLiteral("/.cache"));
  set("XDG_RUNTIME_DIR", home + QStringLiteral("/.cache"));
  set("TMPDIR", home + QStringLiteral("/tmp"));
  set("VEDOVOZI_FAKE_STATE_DIR", home);
  set("PATH", QStringLiteral(VEDOVOZI_FAKEBIN) + QLatin1Char(':') + qEnvironmentVariable("PATH"));
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    qunsetenv(name);
}

host::EngineApi linkedEngine() {
  host::EngineApi api;
  api.appMain = &engine::appMain;
  api.start = &engine::start;
  api.stop = &engine::stop;
  api.onNextFrame = &engine::onNextFrame;
  api.redraw = &engine::redraw;
  api.reloadFonts = &engine::reloadFonts;
  api.channelSend = &engine::channelSend;
  return api;
}

QCoro::Task<VpnNode> firstNode() {
  const QList<ServerModel> servers = co_await ApiService::instance().servers();
  for (const ServerModel& s : servers) {
    if (!s.isSubscription()) continue;
    const QList<VpnNode> nodes = co_await ApiService::instance().serverNodes(s);
    if (!nodes.isEmpty()) co_return nodes.first();
  }
  throw std::runtime_error("the backend offers no subscription node");
}

}  // namespace

int main(int argc, char** argv) {
  QString email, password, seedHome;
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == QLatin1String("--email")) email = QString::fromLocal8Bit(argv[++i]);
    else if (a == QLatin1String("--password")) password = QString::fromLocal8Bit(argv[++i]);
    else if (a == QLatin1String("--seconds")) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == QLatin1String("--seed")) seedHome = QString::fromLocal8Bit(argv[++i]);
  }
  if (email.isEmpty() || password.isEmpty()) {
    std::fprintf(stderr, "usage: bench_session --email E --password P [--seconds N]\n");
    return 2;
  }
  if (!seedHome.isEmpty()) {
    // The caller's fresh HOME, with the same XDG layout the caller gives the client.
    auto set = [](const char* name, const QString& value) { qputenv(name, value.toUtf8()); };
    set("HOME", seedHome);
    set("XDG_CONFIG_HOME", seedHome + QStringLiteral("/.config"));
    set("XDG_DATA_HOME", seedHome + QStringLiteral("/.local/share"));
    QCoreApplication app(argc, argv);
    std::exception_ptr error;
    SessionStore store;
    auto seed = [&]() -> QCoro::Task<bool> {
      // As a user who signed in once with both boxes ticked and later had the session expire: the
      // e-mail stays from the sign-in, the token is gone, the start signs in by itself.
      co_await store.save(QStringLiteral("expired"), email, std::nullopt);
      co_await store.clear();
      co_await store.saveLoginOptions(true, email, password, true);
      co_return true;
    };
    run(seed(), error);
    return error ? 1 : 0;
  }
  QTemporaryDir root(QDir::tempPath() + QStringLiteral("/vedovozi-bench-XXXXXX"));
  sandbox(root.path());
  try {
    test::lockCorePorts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_session: %s\n", e.what());
    return 1;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::exception_ptr error;
  // Auto-login with a remembered password, as a user who ticked both boxes left it.
  {
    SessionStore store;
    auto seed = [&]() -> QCoro::Task<bool> {
      // As a user who signed in once with both boxes ticked and later had the session expire: the
      // e-mail stays from the sign-in, the token is gone, the start signs in by itself.
      co_await store.save(QStringLiteral("expired"), email, std::nullopt);
      co_await store.clear();
      co_await store.saveLoginOptions(true, email, password, true);
      co_return true;
    };
    run(seed(), error);
    if (error) {
      std::fprintf(stderr, "bench_session: could not store the sign-in options\n");
      return 1;
    }
  }

  const QString program = QCoreApplication::applicationDirPath();
  host::HostWindow window(host::Project::fromFolder(program, {}), linkedEngine());
  if (!window.createWindow(QStringLiteral("VedovOZI"), QPoint(10, 10), QSize(1280, 720))) {
    std::fprintf(stderr, "bench_session: no window\n");
    return 1;
  }
  if (!waitFor([&] { return window.firstFrameShown(); }, 30000)) {
    std::fprintf(stderr, "bench_session: no first frame\n");
    return 1;
  }
  if (!waitFor([] { return DashboardTabData::user.has_value(); }, 30000)) {
    std::fprintf(stderr, "bench_session: the home screen never loaded the account (auto-login failed?)\n%s\n",
                 VpnLog::dump().toLocal8Bit().constData());
    return 1;
  }
  idle(3000);  // the dashboard's own requests, the first frames of the tabs
  figure("resident_signed_in", residentMb(), "MB");

  const std::optional<VpnNode> node = run(firstNode(), error);
  if (!node) {
    std::fprintf(stderr, "bench_session: no node to connect to: %s\n", reason(error).c_str());
    return 1;
  }
  auto connect = [&]() -> QCoro::Task<bool> {
    co_await VpnService::instance().connect(*node);
    co_return true;
  };
  run(connect(), error);
  if (error || !VpnService::instance().isConnected()) {
    std::fprintf(stderr, "bench_session: connect failed: %s\n", reason(error).c_str());
    return 1;
  }
  idle(10000);  // the self-check's probes end within about 8 s
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  idle(seconds * 1000);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  figure("resident_connected", residentMb(), "MB");
  figure("cpu_connected_idle", 100.0 * cpu / wall, "%");
  int threads = 0;
  QStringList names;
  for (const auto& [name, count] : bench::threadNames()) {
    threads += count;
    names << (count > 1 ? QStringLiteral("%1 x%2").arg(name).arg(count) : name);
  }
  figure("threads_connected", threads, "threads");
  std::printf("threads connected: %s\n", names.join(QStringLiteral(", ")).toLocal8Bit().constData());

  auto disconnect = [&]() -> QCoro::Task<bool> {
    co_await VpnService::instance().disconnect();
    co_return true;
  };
  run(disconnect(), error);
  window.close();
  return 0;
}
