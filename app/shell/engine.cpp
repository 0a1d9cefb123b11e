#include "app/shell/engine.h"

#include "app/errors.h"
#include "app/platform/autostart.h"
#include "app/services/app_settings.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/app_view.h"
#include "app/shell/appearance.h"
#include "app/shell/control_channel.h"
#include "app/shell/guarded.h"
#include "app/shell/messenger.h"
#include "app/shell/shell.h"
#include "app/shell/startup.h"
#include "app/shell/vedovozi_app.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QPointer>
#include <QQuickView>

namespace vedovozi::engine {

namespace {

struct Project {
  QString assetsPath;
  QStringList arguments;
  bool mainStarted = false;
};

Project& project() {
  static Project p;
  return p;
}

// The host's theme listeners live until the engine stops (the host's window goes with it).
QPointer<QObject>& themeListeners() {
  static QPointer<QObject> listeners;
  return listeners;
}

void showWindow(bool goToServers) {
  AppView::instance().bringToFront();
  if (goToServers) Shell::instance().requestServersTab();
}

}  // namespace

QString assetsPath() {
  if (!project().assetsPath.isEmpty()) return project().assetsPath;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/data/lumen_assets");
}

QStringList arguments() {
  return project().arguments;
}

QCoro::Task<void> mainSequence() {
  // 2. The toolkit's binding: the view (created by the host's engine start, or here when the
  // library runs without a host) and the application's locale.
  if (!AppView::instance().view()) AppView::instance().create(1280, 720);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // 3. The control channel, before any frame can be drawn.
  installControlChannel(Messenger::instance(), VpnService::instance());
  // 4. Errors the toolkit reports.
  installToolkitErrorHandler();
  Messenger::instance().setFailureReport(
      [](const QString&, std::exception_ptr error) { reportToolkitError(std::move(error)); });
  // 5 to 11.
  const StartupResult result = co_await runStartupSequence(StartupSteps::production());
  // Signed in at start (a stored token or the automatic sign-in): the first dashboard may connect.
  if (result.hasToken && !result.mandatoryUpdate) AppSettings::instance().armConnectAtStart();
  runGuarded(AppSettings::instance().refreshStartEntry());
  // 12. The root object; the tray follows the first frame it draws. Started by the system, the
  // host may keep the window hidden in the tray, where no frame is drawn: the tray comes at once.
  auto* app =
      new VedovOziApp(result.hasToken, result.mandatoryUpdate, result.optionalUpdate, &AppView::instance());
  if (arguments().contains(Autostart::startedBySystemArgument())) {
    runGuarded(SystemTrayService::instance().init());
    AppView::instance().setRoot(app);
    co_return;
  }
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(&AppView::instance(), &AppView::rootFrameDrawn, app, [connection] {
    QObject::disconnect(*connection);
    runGuarded(SystemTrayService::instance().init());
  });
  AppView::instance().setRoot(app);
}

int appMain(int argc, char** argv) {
  if (project().mainStarted) return 0;
  project().mainStarted = true;
  if (project().arguments.isEmpty()) {
    for (int i = 0; i < argc; ++i) project().arguments.append(QString::fromUtf8(argv[i]));
  }
  VpnLog::log(QStringLiteral("start: application library loaded"));
  TrayHooks hooks;
  hooks.showWindow = showWindow;
  hooks.iconPath = assetsPath() + QStringLiteral("/icon.ico");
  SystemTrayService::setDefaultHooks(std::move(hooks));
  // 1. The guarded zone: whatever escapes is logged, and the window says that the start failed.
  [](QCoro::Task<void> sequence) -> QCoro::Task<void> {
    try {
      co_await std::move(sequence);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      reportUncaught(error);
      QString text;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        text = errorText(e);
      } catch (...) {
        text = QStringLiteral("unknown error");
      }
      AppView::instance().showStartupFailure(text);
    }
  }(mainSequence());
  return 0;
}

uintptr_t start(const VedovoziProject* p, int width, int height) {
  if (p) {
    project().assetsPath = QString::fromUtf8(p->assets_path ? p->assets_path : "");
    project().arguments.clear();
    for (int i = 0; i < p->argc; ++i) project().arguments.append(QString::fromUtf8(p->argv[i]));
  }
  QQuickView* view = AppView::instance().create(width, height);
  if (!view) return 0;
  const uintptr_t id = static_cast<uintptr_t>(view->winId());
  if (p) appMain(p->argc, p->argv);
  return id;
}

void stop() {
  delete themeListeners().data();
  Messenger::instance().removeHandler(kControlChannel);
  AppView::instance().destroy();
}

void onNextFrame(VedovoziFrameCallback callback, void* context) {
  AppView::instance().onNextFrame([callback, context] { callback(context); });
}

void redraw() {
  AppView::instance().redraw();
}

void reloadFonts() {
  AppView::instance().reloadFonts();
}

bool darkTheme() {
  Appearance::instance().refresh();
  return Appearance::instance().dark();
}

void onThemeChanged(VedovoziFrameCallback callback, void* context) {
  if (!callback) return;
  if (!themeListeners()) themeListeners() = new QObject(&AppView::instance());
  auto last = std::make_shared<bool>(Appearance::instance().dark());
  QObject::connect(&Appearance::instance(), &Appearance::darkChanged, themeListeners().data(),
                   [callback, context, last] {
                     if (Appearance::instance().dark() == *last) return;
                     *last = Appearance::instance().dark();
                     callback(context);
                   });
}

void channelSend(const char* channel, const uint8_t* bytes, size_t length, VedovoziReplyCallback reply,
                 void* context) {
  QByteArray payload(reinterpret_cast<const char*>(bytes), bytes ? static_cast<qsizetype>(length) : 0);
  Messenger::instance().deliver(QString::fromUtf8(channel ? channel : ""), std::move(payload),
                                [reply, context](std::optional<QByteArray> answer) {
                                  if (!answer) {
                                    reply(context, nullptr, 0);
                                    return;
                                  }
                                  reply(context, reinterpret_cast<const uint8_t*>(answer->constData()),
                                        static_cast<size_t>(answer->size()));
                                });
}

}  // namespace vedovozi::engine
