// "A signal or a time-out", awaited without QCoro's wait operations.
//
// QCoro 0.8's waits with a time-out (qCoro(process).waitForStarted/waitForFinished(timeout),
// qCoro(socket).waitForConnected(timeout), qCoro(object, &signal, timeout), QCoroProcess::start)
// connect the signal through a queued connection whose receiver is the watched object itself and
// whose slot points into the waiting coroutine. When the signal and the time-out land in the same
// event-loop pass, the time-out resumes the coroutine, the coroutine moves on and frees its frame,
// and the queued call already posted for the signal then runs on freed memory (QCoro issue 167,
// mended in 0.9). Here every connection's receiver is a context object that belongs to the waiter:
// the first event wins, the others are cut off at once, and the resumption itself is posted to
// that context, so it dies with the waiter if the waiter goes first.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <tuple>

namespace vedovozi {

template <typename Sender, typename... Signals>
class SignalOrTimeout {
 public:
  SignalOrTimeout(Sender* sender, std::chrono::milliseconds timeout, Signals... watched)
      : _sender(sender), _timeout(timeout), _signals(watched...) {}
  // Movable only before it is awaited (the compiler may move the operand of co_await into the
  // coroutine frame); once waiting, its address is in the connections.
  SignalOrTimeout(SignalOrTimeout&& other) noexcept
      : _sender(other._sender), _timeout(other._timeout), _signals(other._signals) {
    Q_ASSERT(!other._context);
  }
  SignalOrTimeout(const SignalOrTimeout&) = delete;
  SignalOrTimeout& operator=(const SignalOrTimeout&) = delete;
  SignalOrTimeout& operator=(SignalOrTimeout&&) = delete;
  // Gone without being resumed (its coroutine destroyed while waiting): the context goes at once,
  // and with it a resumption already posted.
  ~SignalOrTimeout() { _release(true); }

  // A sender that is already gone has nothing to wait for.
  bool await_ready() const noexcept { return _sender.isNull(); }

  void await_suspend(std::coroutine_handle<> waiter) {
    _waiter = waiter;
    _context = std::make_unique<QObject>();
    QObject* context = _context.get();
    std::apply(
        [&](auto... each) {
          (QObject::connect(_sender.data(), each, context, [this](auto&&...) { _finish(true); }), ...);
        },
        _signals);
    QObject::connect(_sender.data(), &QObject::destroyed, context, [this] { _finish(false); });
    if (_timeout.count() >= 0) {
      _timer = new QTimer(context);
      _timer->setSingleShot(true);
      QObject::connect(_timer, &QTimer::timeout, context, [this] { _finish(false); });
      _timer->start(_timeout);
    }
  }

  // True when one of the signals came first; false after the time-out or the sender's end.
  bool await_resume() noexcept {
    _release(false);
    return _fired;
  }

 private:
  void _finish(bool fired) {
    if (_done) return;
    _done = true;
    _fired = fired;
    if (_timer) _timer->stop();
    if (_sender) QObject::disconnect(_sender.data(), nullptr, _context.get(), nullptr);
    // Posted, not called: the sender may be in the middle of emitting (or of its destruction), and
    // the waiter must not run inside that. Owned by the context, the call goes if the waiter does.
    QMetaObject::invokeMethod(
        _context.get(), [waiter = _waiter] { waiter.resume(); }, Qt::QueuedConnection);
  }

  // Every connection cut now. After a resumption the context goes from the event loop: the posted
  // call that resumed the waiter is still running on it.
  void _release(bool now) noexcept {
    if (!_context) return;
    _done = true;
    if (_sender) QObject::disconnect(_sender.data(), nullptr, _context.get(), nullptr);
    delete _timer;
    _timer = nullptr;
    if (now)
      _context.reset();
    else
      _context.release()->deleteLater();
  }

  QPointer<Sender> _sender;
  std::chrono::milliseconds _timeout;
  std::tuple<Signals...> _signals;
  std::coroutine_handle<> _waiter;
  std::unique_ptr<QObject> _context;
  QTimer* _timer = nullptr;
  bool _done = false;
  bool _fired = false;
};

// co_await signalOrTimeout(sender, timeout, &Sender::a, &Sender::b): resumes on the first of the
// signals, the time-out (a negative one never comes) or the sender's destruction.
template <typename Sender, typename... Signals>
SignalOrTimeout<Sender, Signals...> signalOrTimeout(Sender* sender, std::chrono::milliseconds timeout,
                                                    Signals... watched) {
  return SignalOrTimeout<Sender, Signals...>(sender, timeout, watched...);
}

}  // namespace vedovozi
