// The program's top-level window. Its only content is the library's view; it shows itself when
// the library's first frame is ready, and it closes only through the close exchange with the
// library over the control channel.
#pragma once

#include "runner/control_channel.h"
#include "runner/engine_api.h"
#include "runner/project.h"
#include "runner/window_placement.h"

#include <QPointer>
#include <QWindow>

#include <memory>
#include <vector>

namespace vedovozi::host {

class HostWindow : public QWindow {
  Q_OBJECT

 public:
  HostWindow(Project project, EngineApi api);
  ~HostWindow() override;

  // Creates the window, hidden, with the title, origin and size in logical pixels (Qt scales them
  // by the monitor's DPI), applies the theme and starts the library in it. False when the library
  // gives no view.
  bool createWindow(const QString& title, const QPoint& origin, const QSize& size);
  void setQuitOnClose(bool quit) { _quitOnClose = quit; }
  // Shown maximised at the first frame (the place kept from the last run said so).
  void setStartMaximized(bool maximized) { _startMaximized = maximized; }
  // Kept hidden at the first frame (started by the system, with a tray to reach it from); it shows
  // when the tray icon or a second start asks for it.
  void setStartInTray(bool inTray) { _startInTray = inTray; }
  // Where the window is now, as the next start should open it.
  WindowPlacement placement() const;

  // Restores, raises and focuses the window (a second start of the program asks for this).
  void bringToFront();

  // The end of the user's session: the same exchange as a close (disconnect when connected), run
  // to its end before returning, at most `timeoutMs` from the first call of the ending. True when it
  // completed. One exchange and one limit per ending: the calls that follow (a log-off brings
  // commitDataRequest, WM_ENDSESSION, then aboutToQuit) wait for what is left of it, or return at
  // once when it is done or the limit has passed. On Windows a shut-down reason is
  // registered while it runs, so the log-off screen waits and says why.
  bool finishSession(int timeoutMs = 20000);
  // The log-off was cancelled (WM_ENDSESSION with FALSE): the next ending asks again.
  void sessionEndCancelled();

  ControlChannel* channel() const { return _channel.get(); }
  // Every message sent on the control channel, kept after the channel is gone (diagnostics, tests).
  QStringList sentMessages() const { return _channel ? _channel->sent() : _sentBeforeDestroy; }
  QWindow* view() const { return _view; }
  bool closeAllowed() const { return _closeAllowed; }
  bool firstFrameShown() const { return _shown; }

  // The theme of the title bar (Windows): dark when the user's apps use the dark mode.
  void applyTheme();
  void reloadFonts();

 Q_SIGNALS:
  void shownAtFirstFrame();
  // The first frame is ready and the window stays hidden in the tray.
  void keptInTray();
  // The first frame drawn in the shown window.
  void firstFrameDrawn();
  void closedForGood();

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool _onCreate();
  void _onDestroy();
  void _onCheckAnswer(const std::optional<QByteArray>& answer);
  void _allowAndClose();
  static void _firstFrame(void* context);
  void _showFirst();
  static void _frameDrawn(void* context);
  static void _themeChanged(void* context);

  Project _project;
  EngineApi _api;
  std::vector<std::string> _argStorage;
  std::vector<char*> _argv;
  QByteArray _assetsUtf8, _icuUtf8, _libraryUtf8;
  VedovoziProject _engineProject{};
  std::unique_ptr<ControlChannel> _channel;
  struct SessionEnd;
  std::shared_ptr<SessionEnd> _sessionEnd;
  QStringList _sentBeforeDestroy;
  QPointer<QWindow> _view;
  bool _closeAllowed = false;
  bool _quitOnClose = false;
  bool _shown = false;
  bool _destroyed = false;
  bool _frontRequested = false;
  bool _startMaximized = false;
  bool _startInTray = false;
  bool _readyInTray = false;  // the first frame came while the window was kept in the tray
  QRect _normalFrame;  // the last place while neither maximised nor minimised
};

}  // namespace vedovozi::host
