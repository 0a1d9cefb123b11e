#include "app/services/system_tray_service.h"

#include "app/errors.h"
#include "app/services/clipboard.h"
#include "app/services/diagnostics.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>

#ifdef _WIN32
#include "app/platform/win32/tray.h"

#include <QImage>
#include <QTimer>
#else
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#endif

#include <cstdio>

namespace vedovozi {

namespace {

const QString kTitle = QStringLiteral("VedovOZI");

QString boolText(bool b) {
  return b ? QStringLiteral("true") : QStringLiteral("false");
}

TrayHooks& defaultHooks() {
  static TrayHooks hooks;
  return hooks;
}

QIcon loadIcon(const QString& iconPath) {
  QIcon icon(iconPath);
  if (icon.isNull() && iconPath.endsWith(QLatin1String(".ico"))) {
    // Without an ICO reader the PNG beside it serves.
    QString png = iconPath;
    png.replace(png.size() - 4, 4, QStringLiteral(".png"));
    icon = QIcon(png);
  }
  return icon;
}

#ifdef _WIN32
// The shell's own notification icon and popup menu (no Qt Widgets on Windows), living as long as
// the facility.
class NativeTrayFacility : public TrayFacility {
 public:
  NativeTrayFacility()
      : _icon([this](winapi::TrayEvent event) {
          // The shell's message arrives inside its own call; the answer (a menu's modal loop, the
          // window coming up) waits for Qt's event loop.
          QTimer::singleShot(0, &_context, [this, event] { _onEvent(event); });
        }) {}

  QCoro::Task<bool> create(QString title, QString iconPath, QString tooltip) override {
    (void)title;
    const std::uintptr_t handle = iconHandle(iconPath);
    const bool shown = _icon.show(handle, tooltip.toStdWString());
    co_return handle != 0 && shown;
  }
  void setTooltip(const QString& tooltip) override { _icon.setTooltip(tooltip.toStdWString()); }
  void setIcon(const QString& iconPath) override {
    if (const std::uintptr_t handle = iconHandle(iconPath)) _icon.setIcon(handle);
  }
  QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items, std::function<void(TrayAction)> onClick) override {
    _items = std::move(items);
    _onClick = std::move(onClick);
    co_return;
  }
  QCoro::Task<void> popUpContextMenu() override {
    _popUp();
    co_return;
  }
  void setEventHandler(std::function<void(QString)> handler) override { _handler = std::move(handler); }

 private:
  // An HICON of the small-icon size from the file (the ICO, or the PNG beside it).
  static std::uintptr_t iconHandle(const QString& iconPath) {
    const QIcon icon = loadIcon(iconPath);
    if (icon.isNull()) return 0;
    const int size = winapi::smallIconSize();
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    return image.isNull() ? 0 : reinterpret_cast<std::uintptr_t>(image.toHICON());
  }

  void _onEvent(winapi::TrayEvent event) {
    // A right-click opens the menu, as QSystemTrayIcon's own does, and is reported too.
    if (event == winapi::TrayEvent::rightClick) _popUp();
    if (!_handler) return;
    switch (event) {
      case winapi::TrayEvent::leftClick:
        _handler(QStringLiteral("left_click"));
        break;
      case winapi::TrayEvent::doubleClick:
        _handler(QStringLiteral("double_click"));
        break;
      case winapi::TrayEvent::rightClick:
        _handler(QStringLiteral("right_click"));
        break;
      case winapi::TrayEvent::middleClick:
        _handler(QStringLiteral("middle_click"));
        break;
    }
  }

  void _popUp() {
    // The items as they are now: a menu rebuilt while this one is open does not change its ids.
    const QList<TrayMenuItem> items = _items;
    const std::function<void(TrayAction)> onClick = _onClick;
    std::vector<winapi::TrayMenuEntry> entries;
    for (qsizetype i = 0; i < items.size(); ++i) {
      const TrayMenuItem& item = items[i];
      entries.push_back({item.separator, item.label.toStdWString(), item.enabled, static_cast<unsigned>(i + 1)});
    }
    const unsigned chosen = _icon.popUpMenu(entries);
    if (chosen == 0 || chosen > static_cast<unsigned>(items.size())) return;
    const TrayMenuItem& item = items[static_cast<qsizetype>(chosen - 1)];
    if (item.enabled && !item.separator && onClick) onClick(item.action);
  }

  QObject _context;  // the queued calls go with the facility
  winapi::NotifyIcon _icon;
  QList<TrayMenuItem> _items;
  std::function<void(TrayAction)> _onClick;
  std::function<void(QString)> _handler;
};
#else
// QSystemTrayIcon and a QMenu (Qt Widgets), living as long as the facility.
class QtTrayFacility : public TrayFacility {
 public:
  QCoro::Task<bool> create(QString title, QString iconPath, QString tooltip) override {
    if (!_icon) {
      _icon = new QSystemTrayIcon();
      QObject::connect(_icon, &QSystemTrayIcon::activated, _icon,
                       [this](QSystemTrayIcon::ActivationReason reason) {
                         if (!_handler) return;
                         switch (reason) {
                           case QSystemTrayIcon::Trigger:
                             _handler(QStringLiteral("left_click"));
                             break;
                           case QSystemTrayIcon::DoubleClick:
                             _handler(QStringLiteral("double_click"));
                             break;
                           case QSystemTrayIcon::Context:
                             _handler(QStringLiteral("right_click"));
                             break;
                           case QSystemTrayIcon::MiddleClick:
                             _handler(QStringLiteral("middle_click"));
                             break;
                           default:
                             _handler(QStringLiteral("unknown"));
                             break;
                         }
                       });
    }
    (void)title;  // the notification area shows the tooltip; the title names the icon's owner
    const QIcon icon = loadIcon(iconPath);
    _icon->setIcon(icon);
    _icon->setToolTip(tooltip);
    _icon->show();
    co_return !icon.isNull() && QSystemTrayIcon::isSystemTrayAvailable();
  }

  void setTooltip(const QString& tooltip) override {
    if (_icon) _icon->setToolTip(tooltip);
  }

  void setIcon(const QString& iconPath) override {
    if (_icon) _icon->setIcon(loadIcon(iconPath));
  }

  QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items,
                                   std::function<void(TrayAction)> onClick) override {
    auto* menu = new QMenu();
    for (const TrayMenuItem& item : items) {
      if (item.separator) {
        menu->addSeparator();
        continue;
      }
      QAction* action = menu->addAction(item.label);
      action->setEnabled(item.enabled);
      const TrayAction what = item.action;
      QObject::connect(action, &QAction::triggered, menu, [onClick, what] { onClick(what); });
    }
    if (_icon) _icon->setContextMenu(menu);
    // The previous menu may be open right now; it goes once the event loop is back.
    if (_menu) _menu->deleteLater();
    _menu = menu;
    co_return;
  }

  QCoro::Task<void> popUpContextMenu() override {
    if (_menu) _menu->popup(QCursor::pos());
    co_return;
  }

  void setEventHandler(std::function<void(QString)> handler) override { _handler = std::move(handler); }

  ~QtTrayFacility() override {
    delete _icon;
    delete _menu;
  }

 private:
  QPointer<QSystemTrayIcon> _icon;
  QPointer<QMenu> _menu;
  std::function<void(QString)> _handler;
};

#endif

}  // namespace

std::shared_ptr<TrayFacility> TrayFacility::qt() {
#ifdef _WIN32
  return std::make_shared<NativeTrayFacility>();
#else
  return std::make_shared<QtTrayFacility>();
#endif
}

QList<TrayMenuItem> trayMenuItems(VpnPhase phase, const QString& nodeName, const QString& lastNodeName) {
  QList<TrayMenuItem> items;
  switch (phase) {
    case VpnPhase::connected:
      items.append({false, QStringLiteral("Connected: ") + nodeName, false, TrayAction::none});
      break;
    case VpnPhase::connecting:
    case VpnPhase::disconnecting:
      items.append({false, QStringLiteral("Connecting..."), false, TrayAction::none});
      break;
    case VpnPhase::disconnected:
      items.append({false, QStringLiteral("Disconnected"), false, TrayAction::none});
      break;
    case VpnPhase::lost:
      items.append({false, QStringLiteral("Connection lost: ") + nodeName, false, TrayAction::none});
      break;
  }
  items.append(TrayMenuItem::line());
  if (phase == VpnPhase::connected || phase == VpnPhase::lost)
    items.append({false, QStringLiteral("Disconnect"), true, TrayAction::disconnect});
  if (phase == VpnPhase::disconnected) {
    if (!lastNodeName.isEmpty())
      items.append({false, QStringLiteral("Connect to ") + lastNodeName, true, TrayAction::quickConnect});
    items.append({false, QStringLiteral("Connect\u2026"), true, TrayAction::connectMenu});
  }
  items.append(TrayMenuItem::line());
  items.append({false, QStringLiteral("Show VedovOZI"), true, TrayAction::showWindow});
  items.append({false, QStringLiteral("Copy Diagnostics"), true, TrayAction::copyDiagnostics});
  items.append(TrayMenuItem::line());
  items.append({false, QStringLiteral("Exit VedovOZI"), true, TrayAction::exit});
  return items;
}

QString trayTooltip(VpnPhase phase, const QString& nodeName) {
  switch (phase) {
    case VpnPhase::connected:
      return QStringLiteral("VedovOZI - Connected: ") + nodeName;
    case VpnPhase::connecting:
    case VpnPhase::disconnecting:
      return QStringLiteral("VedovOZI - Connecting...");
    case VpnPhase::lost:
      return QStringLiteral("VedovOZI - Connection lost: ") + nodeName;
    case VpnPhase::disconnected:
      break;
  }
  return QStringLiteral("VedovOZI - Disconnected");
}

QString SystemTrayService::trayIconPath(VpnPhase phase) const {
  // A lost connection shows the icon with a warning mark, beside the usual one in the assets.
  if (phase == VpnPhase::lost) return QFileInfo(_hooks.iconPath).path() + QStringLiteral("/icon-lost.png");
  return _hooks.iconPath;
}

void SystemTrayService::setDefaultHooks(TrayHooks hooks) {
  defaultHooks() = std::move(hooks);
}

SystemTrayService& SystemTrayService::instance() {
  static SystemTrayService service(TrayFacility::qt(), VpnService::instance(), defaultHooks());
  return service;
}

SystemTrayService::SystemTrayService(std::shared_ptr<TrayFacility> facility, VpnService& vpn, TrayHooks hooks,
                                     QObject* parent)
    : QObject(parent), _facility(std::move(facility)), _vpn(vpn), _hooks(std::move(hooks)) {
  if (!_hooks.writeStdout) {
    _hooks.writeStdout = [](const QString& text) {
      const QByteArray bytes = text.toUtf8();
      std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  }
  if (!_hooks.copyToClipboard) {
    _hooks.copyToClipboard = Clipboard::system();
  }
  if (!_hooks.exitProcess) {
    _hooks.exitProcess = [](int code) {
      // Leaves the host's event loop; the host then tears its window down without the close
      // exchange and returns the code.
      QCoreApplication::exit(code);
    };
  }
  if (_hooks.iconPath.isEmpty())
    _hooks.iconPath = QCoreApplication::applicationDirPath() + QStringLiteral("/data/lumen_assets/icon.ico");
  // Creating the service sets up the facility's event handler; nothing is shown yet.
  _facility->setEventHandler([this](QString name) { _onEvent(name); });
}

QCoro::Task<void> SystemTrayService::init() {
  if (_initialized) co_return;
  try {
    VpnLog::log(QStringLiteral("system tray: initializing..."));
    const bool created =
        co_await _facility->create(kTitle, _hooks.iconPath, trayTooltip(VpnPhase::disconnected, {}));
    _lastTooltip = trayTooltip(VpnPhase::disconnected, {});
    VpnLog::log(QStringLiteral("system tray: initSystemTray result=") + boolText(created));
    co_await _rebuildMenu();
    _initialized = true;
    VpnLog::log(QStringLiteral("system tray: initialized successfully"));
  } catch (const std::exception& e) {
    VpnLog::error(QStringLiteral("system tray: init failed"), e);
    throw;
  }
}

void SystemTrayService::_onEvent(const QString& name) {
  VpnLog::log(QStringLiteral("tray event: ") + name);
  if (name == QLatin1String("left_click") || name == QLatin1String("double_click")) _showMainWindow();
}

QString trayTooltip(const VpnStatus& status) {
  // A lost connection says why and what the client does (a reconnection's countdown included).
  const QString loss = lossLine(status);
  if (!loss.isEmpty()) return QStringLiteral("VedovOZI - ") + loss;
  return trayTooltip(status.phase, status.nodeName);
}

void SystemTrayService::updateFromVpnStatus(const VpnStatus& status) {
  if (!_initialized) return;
  const QString tooltip = trayTooltip(status);
  const bool lost = !lossLine(status).isEmpty();
  if (tooltip != _lastTooltip) {
    _lastTooltip = tooltip;
    _facility->setTooltip(tooltip);
  }
  if (lost != _lastLost) {
    _lastLost = lost;
    _facility->setIcon(trayIconPath(lost ? VpnPhase::lost : status.phase));
  }
  if (status.phase == _lastPhase && status.nodeName == _lastNodeName) return;
  _lastPhase = status.phase;
  _lastNodeName = status.nodeName;
  _rebuildMenu();
}

QCoro::Task<void> SystemTrayService::_rebuildMenu() {
  const VpnStatus& status = _vpn.status();
  const QList<TrayMenuItem> items = trayMenuItems(status.phase, status.nodeName, _lastNodeName);
  QPointer<SystemTrayService> self(this);
  // Built before the co_await: temporaries inside a co_await expression are not safe with every
  // compiler.
  std::function<void(TrayAction)> onClick = [self](TrayAction action) {
    if (self) self->_runAction(action);
  };
  co_await _facility->setContextMenu(items, std::move(onClick));
}

QCoro::Task<void> SystemTrayService::_runAction(TrayAction action) {
  switch (action) {
    case TrayAction::none:
      break;
    case TrayAction::disconnect:
      VpnLog::log(QStringLiteral("tray: disconnect requested"));
      try {
        co_await _vpn.disconnect();
      } catch (const std::exception& e) {
        VpnLog::error(QStringLiteral("tray: disconnect failed"), e);
      }
      break;
    case TrayAction::quickConnect:
      VpnLog::log(QStringLiteral("tray: quick connect to ") + _lastNodeName);
      co_await _showMainWindow(true);
      break;
    case TrayAction::connectMenu:
      VpnLog::log(QStringLiteral("tray: connect menu"));
      co_await _showMainWindow(true);
      break;
    case TrayAction::showWindow:
      VpnLog::log(QStringLiteral("tray: show window"));
      co_await _showMainWindow();
      break;
    case TrayAction::copyDiagnostics:
      VpnLog::log(QStringLiteral("tray: copy diagnostics"));
      co_await _copyDiagnostics();
      break;
    case TrayAction::exit:
      VpnLog::log(QStringLiteral("tray: exit requested"));
      co_await _exitApp();
      break;
  }
}

QCoro::Task<void> SystemTrayService::_showMainWindow(bool goToServers) {
  VpnLog::log(QStringLiteral("tray: show window requested (goToServers=") + boolText(goToServers) +
              QStringLiteral(")"));
  try {
    if (_hooks.showWindow) _hooks.showWindow(goToServers);
  } catch (const std::exception& e) {
    VpnLog::error(QStringLiteral("tray: show window failed"), e);
  }
  co_return;
}

QCoro::Task<QString> SystemTrayService::_diagnosticsText(qint64 epochMicros) const {
  co_return co_await Diagnostics::text(_vpn.status(), epochMicros);
}

QCoro::Task<void> SystemTrayService::_copyDiagnostics() {
  try {
    const QString text = co_await _diagnosticsText(Diagnostics::nowMicros());
    bool copied = false;
    try {
      _hooks.copyToClipboard(text);
      copied = true;
    } catch (const std::exception& e) {
      // The text still goes to standard output below.
      VpnLog::error(QStringLiteral("tray: copy diagnostics failed"), e);
    }
    if (copied) VpnLog::log(QStringLiteral("tray: diagnostics copied to clipboard"));
    _hooks.writeStdout(text);
  } catch (const std::exception& e) {
    VpnLog::error(QStringLiteral("tray: copy diagnostics failed"), e);
  }
  co_return;
}

QCoro::Task<void> SystemTrayService::_exitApp() {
  if (_vpn.status().phase != VpnPhase::disconnected) {
    try {
      co_await _vpn.disconnect();
    } catch (...) {
      // The exit goes on whatever the disconnect did.
    }
  }
  _hooks.exitProcess(0);
}

QCoro::Task<void> SystemTrayService::testShowMenu() {
  if (!_initialized) {
    VpnLog::warn(QStringLiteral("tray: testShowMenu called but not initialized"));
    co_return;
  }
  VpnLog::log(QStringLiteral("tray: testShowMenu called - popping up context menu"));
  co_await _facility->popUpContextMenu();
  VpnLog::log(QStringLiteral("tray: popUpContextMenu returned"));
}

}  // namespace vedovozi
