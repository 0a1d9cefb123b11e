// A first-come, first-served lock for coroutines on one event loop. The engine uses it so that the
// steps that change one outside resource (the system proxy, the statistics counters) never interleave.
#pragma once

#include <QObject>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace vedovozi {

class AsyncLock : public QObject {
  Q_OBJECT

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : _lock(lock) {}
    Guard(Guard&& other) noexcept : _lock(other._lock) { other._lock = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        _lock = other._lock;
        other._lock = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (_lock) _lock->_release();
      _lock = nullptr;
    }

   private:
    AsyncLock* _lock = nullptr;
  };

  QCoro::Task<Guard> acquire() {
    const quint64 ticket = _next++;
    while (_serving != ticket) co_await qCoro(this, &AsyncLock::_turn);
    co_return Guard(this);
  }

  bool busy() const { return _serving != _next; }

 Q_SIGNALS:
  void _turn();

 private:
  void _release() {
    ++_serving;
    // Waiters resume from the event loop, never inside the releasing step.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT _turn(); }, Qt::QueuedConnection);
  }

  quint64 _next = 0;
  quint64 _serving = 0;
};

}  // namespace vedovozi
