#include "runner/host_window.h"

#include "runner/win32_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include <cstdio>

namespace vedovozi::host {

HostWindow::HostWindow(Project project, EngineApi api) : _project(std::move(project)), _api(api) {
  _argStorage = _project.arguments;
  for (std::string& arg : _argStorage) _argv.push_back(arg.data());
  _argv.push_back(nullptr);
  _assetsUtf8 = _project.assetsPath.toUtf8();
  _icuUtf8 = _project.icuDataPath.toUtf8();
  _libraryUtf8 = _project.libraryPath.toUtf8();
  _engineProject.assets_path = _assetsUtf8.constData();
  _engineProject.icu_data_path = _icuUtf8.constData();
  _engineProject.library_path = _libraryUtf8.constData();
  _engineProject.argc = static_cast<int>(_argStorage.size());
  _engineProject.argv = _argv.data();
}

HostWindow::~HostWindow() {
  _onDestroy();
}

bool HostWindow::createWindow(const QString& title, const QPoint& origin, const QSize& size) {
  setTitle(title);
  // Origin and size are those of the whole window, title bar and borders included (a client-area
  // origin of (10, 10) would put the title bar above the top of the screen on Windows).
  setFramePosition(origin);
  resize(size);
  create();  // the native window exists now, still hidden
  // The frame is known once the native window exists (on Windows; elsewhere the window manager
  // adds it later, and the size stays that of the client area).
  const QMargins frame = frameMargins();
  if (!frame.isNull()) {
    resize(size.shrunkBy(frame));
    setFramePosition(origin);
  }
  applyTheme();
  if (!_onCreate()) {
    _onDestroy();
    destroy();
    return false;
  }
  return true;
}

bool HostWindow::_onCreate() {
  // The library's engine and its view, sized to the client area.
  const uintptr_t viewId = _api.start(&_engineProject, width(), height());
  if (viewId == 0) {
    std::fprintf(stderr, "Failed to create view controller.\n");
    return false;
  }
  for (QWindow* window : QGuiApplication::allWindows()) {
    if (window != this && window->handle() && static_cast<uintptr_t>(window->winId()) == viewId) {
      _view = window;
      break;
    }
  }
  if (!_view) {
    std::fprintf(stderr, "Failed to create view controller.\n");
    return false;
  }
  if (_api.onThemeChanged) _api.onThemeChanged(&HostWindow::_themeChanged, this);
  // The clipboard, the tray icon and the URL launcher are Qt's own; nothing to register.
  _channel = std::make_unique<ControlChannel>(_api);
  // The offscreen platform (headless runs) has no child windows: the view then stays on its own,
  // and is shown with the window at the first frame rather than drawing before it.
  const bool embedded = QGuiApplication::platformName() != QLatin1String("offscreen");
  if (embedded) _view->setParent(this);
  _view->setGeometry(0, 0, width(), height());
  if (embedded) _view->show();  // drawn only once its hidden parent is shown
  _api.onNextFrame(&HostWindow::_firstFrame, this);
  _api.redraw();
  return true;
}

void HostWindow::_firstFrame(void* context) {
  auto* self = static_cast<HostWindow*>(context);
  if (self->_destroyed || self->_shown) return;
  if (self->_startInTray && !self->_frontRequested) {
    self->_readyInTray = true;
    Q_EMIT self->keptInTray();
    return;
  }
  self->_showFirst();
}

void HostWindow::_showFirst() {
  _shown = true;
  if (_startMaximized)
    showMaximized();
  else
    showNormal();
  if (_view && !_view->isVisible()) _view->show();
  if (_frontRequested) bringToFront();
  if (_view) _view->requestActivate();
  Q_EMIT shownAtFirstFrame();
  _api.onNextFrame(&HostWindow::_frameDrawn, this);
}

void HostWindow::showEvent(QShowEvent* e) {
  QWindow::showEvent(e);
  // Kept in the tray at start and now shown by the library (its tray icon brings the window up):
  // the rest of the first show follows.
  if (_readyInTray && !_shown && !_destroyed) _showFirst();
}

void HostWindow::_frameDrawn(void* context) {
  auto* self = static_cast<HostWindow*>(context);
  if (!self->_destroyed) Q_EMIT self->firstFrameDrawn();
}

void HostWindow::_onDestroy() {
  if (_destroyed) return;
  _destroyed = true;
  if (_channel) _sentBeforeDestroy = _channel->sent();
  _channel.reset();
  if (_view) _view->setParent(nullptr);
  _view = nullptr;
  if (_api.stop) _api.stop();
}

bool HostWindow::event(QEvent* e) {
  if (e->type() == QEvent::Close) {
    // 1. A close the exchange has allowed, or 2. without a library there is nothing to ask.
    if (_closeAllowed || !_channel) {
      _closeAllowed = false;
      // Taken before the close takes the frame away; kept for the next start. A window that was
      // never shown has no place of its own yet.
      const WindowPlacement place = placement();
      const bool result = QWindow::event(e);
      if (e->isAccepted()) {
        if (_shown) saveWindowPlacement(place);
        _onDestroy();
        Q_EMIT closedForGood();
        if (_quitOnClose) QCoreApplication::exit(0);
      }
      return result;
    }
    // 3. Hold the close and ask whether a connection is up.
    e->ignore();
    QPointer<HostWindow> self(this);
    _channel->send(QStringLiteral("check_vpn"), [self](std::optional<QByteArray> answer) {
      if (self) self->_onCheckAnswer(answer);
    });
    return true;
  }
  return QWindow::event(e);
}

void HostWindow::_onCheckAnswer(const std::optional<QByteArray>& answer) {
  // Only the exact nine bytes count; "Connected" or "connected " close without a disconnect.
  if (answer && *answer == QByteArrayLiteral("connected") && _channel) {
    QPointer<HostWindow> self(this);
    _channel->send(QStringLiteral("disconnect_vpn"), [self](std::optional<QByteArray>) {
      if (self) self->_allowAndClose();
    });
    return;
  }
  _allowAndClose();
}

void HostWindow::_allowAndClose() {
  _closeAllowed = true;
  // Posted, like a second WM_CLOSE.
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

// The exchange of one session end. Answers may come after a time-out; they then find the state
// without its loops.
struct HostWindow::SessionEnd {
  bool done = false;
  bool cancelled = false;  // the ending was called off while the exchange ran
  std::vector<QEventLoop*> waiting;
  // One limit for the whole ending: each of its messages waits only for what is left of it.
  QDeadlineTimer deadline;
};

bool HostWindow::finishSession(int timeoutMs) {
  if (!_channel) return true;
  if (!_sessionEnd) {
    auto state = std::make_shared<SessionEnd>();
    state->deadline = QDeadlineTimer(timeoutMs, Qt::PreciseTimer);
    _sessionEnd = state;
    QPointer<HostWindow> self(this);
    const std::uintptr_t window = static_cast<std::uintptr_t>(winId());
    win32::blockShutdown(window, L"VedovOZI is disconnecting and restoring the proxy settings.");
    auto finish = [self, state, window] {
      state->done = true;
      for (QEventLoop* loop : state->waiting) loop->quit();
      if (!self) return;
      win32::unblockShutdown(window);
      if (state->cancelled && self->_sessionEnd == state) self->_sessionEnd.reset();
    };
    _channel->send(QStringLiteral("check_vpn"), [self, finish](std::optional<QByteArray> answer) {
      if (!self || !self->_channel || !answer || *answer != QByteArrayLiteral("connected")) {
        finish();
        return;
      }
      self->_channel->send(QStringLiteral("disconnect_vpn"),
                           [finish](std::optional<QByteArray>) { finish(); });
    });
  }
  // Held: a cancelled ending may drop it from the window while this call waits.
  const std::shared_ptr<SessionEnd> state = _sessionEnd;
  if (!state->done && !state->deadline.hasExpired()) {
    QEventLoop loop;
    state->waiting.push_back(&loop);
    QTimer::singleShot(std::chrono::milliseconds(state->deadline.remainingTime()), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
    std::erase(state->waiting, &loop);
  }
  return state->done;
}

void HostWindow::sessionEndCancelled() {
  if (!_sessionEnd) return;
  if (_sessionEnd->done)
    _sessionEnd.reset();
  else
    _sessionEnd->cancelled = true;  // dropped when its exchange ends
}

WindowPlacement HostWindow::placement() const {
  const bool maximized = windowStates() & Qt::WindowMaximized;
  // A maximised window keeps the place it had before, for when it is restored.
  const QRect frame = maximized && _normalFrame.isValid() ? _normalFrame : frameGeometry();
  return WindowPlacement{screen() ? screen()->name() : QString(), frame, maximized};
}

void HostWindow::resizeEvent(QResizeEvent* e) {
  if (_view) _view->setGeometry(0, 0, e->size().width(), e->size().height());
  if (windowStates() == Qt::WindowNoState) _normalFrame = frameGeometry();
  QWindow::resizeEvent(e);
}

void HostWindow::moveEvent(QMoveEvent* e) {
  if (windowStates() == Qt::WindowNoState) _normalFrame = frameGeometry();
  QWindow::moveEvent(e);
}

void HostWindow::focusInEvent(QFocusEvent* e) {
  if (_view) _view->requestActivate();
  QWindow::focusInEvent(e);
}

void HostWindow::bringToFront() {
  if (!_shown) {
    _frontRequested = true;
    if (_readyInTray) _showFirst();  // kept in the tray so far
    return;
  }
  if (windowStates() & Qt::WindowMinimized)
    showNormal();
  else
    show();
  raise();
  requestActivate();
  win32::bringToFront(winId());
}

void HostWindow::applyTheme() {
  // The client's palette decides (it follows the system unless the user chose light or dark).
  if (_api.darkTheme)
    win32::setTitleBarDark(winId(), _api.darkTheme() != 0);
  else
    win32::applyTitleBarTheme(winId());
}

void HostWindow::_themeChanged(void* context) {
  static_cast<HostWindow*>(context)->applyTheme();
}

void HostWindow::reloadFonts() {
  if (_api.reloadFonts) _api.reloadFonts();
}

}  // namespace vedovozi::host
