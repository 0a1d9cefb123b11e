#include "runner/host_program.h"

#include "runner/host_window.h"
#include "runner/project.h"
#include "runner/single_instance.h"
#include "runner/win32_window.h"
#include "runner/window_placement.h"

#include <QAbstractNativeEventFilter>
#include <QSessionManager>
#include <QSocketNotifier>

#ifdef _WIN32
// The tray is the shell's own there (app/platform/win32/tray.h): no Qt Widgets.
#include "app/platform/win32/tray.h"

#include <QGuiApplication>
using HostApplication = QGuiApplication;
#else
// An XEmbed tray needs Qt Widgets' QSystemTrayIcon, and that needs QApplication.
#include <QApplication>
#include <QSystemTrayIcon>
using HostApplication = QApplication;
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#endif

namespace vedovozi::host {

void trace(const char* text) {
  static const bool enabled = qEnvironmentVariableIsSet("VEDOVOZI_HOST_TRACE");
  if (!enabled) return;
  std::fprintf(stderr, "host: %s\n", text);
  std::fflush(stderr);
}

namespace {

// Theme, font and session messages of the top-level window (Windows only).
class WindowMessageFilter : public QAbstractNativeEventFilter {
 public:
  explicit WindowMessageFilter(HostWindow& window) : _window(window) {}

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "windows_generic_MSG") return false;
    std::uintptr_t target = 0;
    switch (win32::classify(message, &target)) {
      case win32::WindowMessage::themeChanged:
        if (target == static_cast<std::uintptr_t>(_window.winId())) _window.applyTheme();
        break;
      case win32::WindowMessage::fontChanged:
        _window.reloadFonts();
        break;
      case win32::WindowMessage::endSession:
        // The process may be ended as soon as this message is answered: the exchange that
        // WM_QUERYENDSESSION started (through commitDataRequest) must have ended.
        if (target == static_cast<std::uintptr_t>(_window.winId())) _window.finishSession();
        break;
      case win32::WindowMessage::endSessionCancelled:
        if (target == static_cast<std::uintptr_t>(_window.winId())) _window.sessionEndCancelled();
        break;
      case win32::WindowMessage::queryEndSession:  // Qt's commitDataRequest handles it
      case win32::WindowMessage::other:
        break;
    }
    return false;
  }

 private:
  HostWindow& _window;
};

#ifndef _WIN32
// SIGTERM, SIGHUP and SIGINT (the session ending, a terminal closing) end the event loop, so that
// the end-of-session exchange runs before the process goes.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

void watchTerminationSignals(QObject* owner) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier] {
    char byte = 0;
    [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
    notifier->setEnabled(false);
    trace("termination signal");
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
#endif

}  // namespace

namespace {

// The argument the "Start with the system" entry adds after the program (the Run value, the XDG
// autostart entry: app/platform/autostart.cpp writes it).
constexpr const char* kStartedBySystem = "--autostart";

bool startedBySystem(const Project& project) {
  return std::find(project.arguments.begin(), project.arguments.end(), kStartedBySystem) != project.arguments.end();
}

bool trayAvailable() {
#ifdef _WIN32
  return winapi::notificationAreaAvailable();
#else
  return QSystemTrayIcon::isSystemTrayAvailable();
#endif
}

// Steps 3 to 6, with the application object; COM outlives it.
int runApplication(int argc, char** argv, std::optional<EngineApi> linked) {
  // 3. The project; the arguments are taken before Qt removes its own from argv.
  const Project project =
      Project::fromFolder(programFolder(argc > 0 ? argv[0] : nullptr), commandLineArguments(argc, argv));
  HostApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);  // the window's close decides

  SingleInstance instance;
  if (!instance.claim()) {
    trace(instance.handedOver() ? "second start handed over" : "second start, first did not answer");
    return 0;
  }

  std::optional<EngineApi> api = linked;
  if (!api) {
    QString error;
    api = EngineApi::load(project.libraryPath, &error);
    if (!api) {
      // A GUI program's standard error goes nowhere on Windows: the user is told in a box.
      std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
      win32::showStartupError((QStringLiteral("VedovOZI cannot start. ") + error +
                               QStringLiteral("\n\nReinstalling VedovOZI may repair it."))
                                  .toStdWString());
      return 1;
    }
  }

  // 4, 5. The window with the library's view; quit-on-close.
  HostWindow window(project, *api);
  QObject::connect(&window, &HostWindow::shownAtFirstFrame, [] { trace("window shown at first frame"); });
  QObject::connect(&window, &HostWindow::firstFrameDrawn, [] { trace("first frame drawn"); });
  // Where the user left it last time (on the same screen, inside what it shows now), else the
  // first-start place.
  const std::optional<WindowPlacement> kept = loadWindowPlacement();
  const QList<ScreenArea> screens = currentScreens();
  const QRect frame = placedFrame(kept, screens, QRect(QPoint(10, 10), QSize(1280, 720)));
  window.setStartMaximized(kept && kept->maximized &&
                           std::any_of(screens.begin(), screens.end(),
                                       [&](const ScreenArea& s) { return s.name == kept->screen; }));
  // Started by the system, the window waits in the tray, but only when a tray is there to reach it
  // from: without one it shows, so the program is never out of reach.
  const bool inTray = startedBySystem(project) && trayAvailable();
  window.setStartInTray(inTray);
  if (startedBySystem(project)) trace(inTray ? "started by the system, a tray is there" : "started by the system, no tray");
  QObject::connect(&window, &HostWindow::keptInTray, [] { trace("window kept in the tray"); });
  if (!window.createWindow(QStringLiteral("VedovOZI"), frame.topLeft(), frame.size())) return 1;
  window.setQuitOnClose(true);

  QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
    trace("another start asked for the window");
    window.bringToFront();
  });

  // The end of the session takes the connection down before the process goes. On Windows a log-off
  // brings commitDataRequest (WM_QUERYENDSESSION), WM_ENDSESSION and aboutToQuit; the exchange runs
  // once for all three.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, [&window](QSessionManager&) {
    trace("session ending");
    window.finishSession();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&window] { window.finishSession(); });
  WindowMessageFilter filter(window);
  app.installNativeEventFilter(&filter);
#ifndef _WIN32
  watchTerminationSignals(&app);
#else
  // Ctrl+C and closing the console end the event loop like a window close that skips the question,
  // so that aboutToQuit takes the connection down first.
  win32::watchConsoleEvents();
#endif

  // 6. The event loop. Ended another way than by closing the window (a signal, the session's end),
  // the window's place is kept here; a close has kept it already.
  const int rc = app.exec();
  if (window.firstFrameShown() && window.isVisible()) saveWindowPlacement(window.placement());
  return rc;
}

}  // namespace

int runHost(int argc, char** argv, std::optional<EngineApi> linked) {
  // 1, 2. Console and COM (Windows). COM is uninitialised only after the application object and
  // everything Qt made with it are gone.
  win32::attachConsole();
  const bool com = win32::initComApartment();
  const int rc = runApplication(argc, argv, std::move(linked));
  win32::consoleEventHandled();  // a console close waits for the disconnect above
  if (com) win32::uninitComApartment();
  return rc;
}

}  // namespace vedovozi::host
