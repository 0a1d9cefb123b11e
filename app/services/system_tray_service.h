// The notification-area icon: its tooltip and context menu follow the VPN connection, and the
// menu offers disconnect, the window, a diagnostics report and a clean exit.
#pragma once

#include "app/services/vpn/vpn_status.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace vedovozi {

class VpnService;

enum class TrayAction { none, disconnect, quickConnect, connectMenu, showWindow, copyDiagnostics, exit };

struct TrayMenuItem {
  bool separator = false;
  QString label;
  bool enabled = false;
  TrayAction action = TrayAction::none;

  static TrayMenuItem line() { return TrayMenuItem{true, QString(), false, TrayAction::none}; }
  bool operator==(const TrayMenuItem& other) const = default;
};

// The context menu for phase P, the current node name N and the last applied node name L.
QList<TrayMenuItem> trayMenuItems(VpnPhase phase, const QString& nodeName, const QString& lastNodeName);
// "VedovOZI - Connected: <node>", "VedovOZI - Connecting...", "VedovOZI - Disconnected",
// "VedovOZI - Connection lost: <node>".
QString trayTooltip(VpnPhase phase, const QString& nodeName);
// The tooltip for a whole status: a lost connection (and its reconnection) shows its loss line,
// "VedovOZI - Connection lost: the node stopped answering. Reconnecting in 4 s…".
QString trayTooltip(const VpnStatus& status);

// The platform's tray icon facility.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  virtual QCoro::Task<bool> create(QString title, QString iconPath, QString tooltip) = 0;
  virtual void setTooltip(const QString& tooltip) = 0;
  // The icon for the connection's state (a lost connection has a mark of its own).
  virtual void setIcon(const QString& iconPath) { (void)iconPath; }
  // Builds a menu from the items; a click on an enabled item calls `onClick` with its action.
  virtual QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items,
                                           std::function<void(TrayAction)> onClick) = 0;
  virtual QCoro::Task<void> popUpContextMenu() = 0;
  // Icon events by name: "left_click", "double_click", "right_click", "middle_click".
  virtual void setEventHandler(std::function<void(QString)> handler) = 0;

  // The platform's: on Windows the shell's notification icon and popup menu (no Qt Widgets),
  // elsewhere QSystemTrayIcon with a QMenu (an XEmbed tray needs Qt Widgets' own icon window).
  static std::shared_ptr<TrayFacility> qt();
};

// What the tray asks of the rest of the application.
struct TrayHooks {
  std::function<void(bool goToServers)> showWindow;  // null: only the log line
  std::function<void(const QString& text)> copyToClipboard;
  std::function<void(const QString& text)> writeStdout;
  std::function<void(int code)> exitProcess;
  QString iconPath;  // empty: assets/icon.ico of the application's assets
};

class SystemTrayService : public QObject {
  Q_OBJECT

 public:
  static SystemTrayService& instance();
  // Where the process-wide instance finds the window, the clipboard and its icon; set before the
  // first instance() call.
  static void setDefaultHooks(TrayHooks hooks);

  SystemTrayService(std::shared_ptr<TrayFacility> facility, VpnService& vpn, TrayHooks hooks,
                    QObject* parent = nullptr);

  QCoro::Task<void> init();
  void updateFromVpnStatus(const VpnStatus& status);
  // The icon file for `phase`.
  QString trayIconPath(VpnPhase phase) const;
  QCoro::Task<void> testShowMenu();

  QCoro::Task<void> _rebuildMenu();
  QCoro::Task<void> _showMainWindow(bool goToServers = false);
  QCoro::Task<void> _copyDiagnostics();
  QCoro::Task<void> _exitApp();
  QCoro::Task<void> _runAction(TrayAction action);
  void _onEvent(const QString& name);
  // The diagnostics text (the same as the Servers tab's) at the given local time in microseconds
  // since the epoch.
  QCoro::Task<QString> _diagnosticsText(qint64 epochMicros) const;

  bool _initialized = false;
  VpnPhase _lastPhase = VpnPhase::disconnected;
  QString _lastNodeName;
  QString _lastTooltip;
  bool _lastLost = false;

 private:
  std::shared_ptr<TrayFacility> _facility;
  VpnService& _vpn;
  TrayHooks _hooks;
};

}  // namespace vedovozi
