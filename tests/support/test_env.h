// Test isolation: every test process runs with a private HOME, XDG folders and TMPDIR, and with
// tests/support/fakebin first on PATH, so no test reads or writes the real user's settings.
#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace vedovozi::test {

// Called by the test main before the Qt application object exists.
void isolateProcess();

// The private root folder of this test process (HOME lives inside it).
QString sandboxRoot();
// A fresh empty folder inside the sandbox.
QString freshDir(const QString& name);

// A TCP port on 127.0.0.1 that was free a moment ago (-1 when none could be had).
int freeLoopbackPort();

// Stores, in this process's own (sandboxed) preferences, a server URL on a loopback port nobody
// listens on. A client started by the test (in-process or as a child that shares the XDG folders)
// then sends its start-up update check there, never to a developer's local backend.
void storeClosedServerUrl();

QString fixturesDir();  // tests/support/fixtures
QString fakeBinDir();   // tests/support/fakebin
QString binDir();       // the build's bin/ folder (tools, backend, host program)
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);

namespace detail {
// QCoro::waitFor never returns when the task ends with an exception (its helper coroutine does not
// quit the loop), so the error is caught inside a coroutine that always completes normally.
template <typename T>
QCoro::Task<std::optional<T>> captured(QCoro::Task<T> task, std::exception_ptr* error) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return std::nullopt;
}
inline QCoro::Task<bool> capturedVoid(QCoro::Task<void> task, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return true;
}
}  // namespace detail

// Runs the event loop until the task completes and returns its value (rethrows its error).
template <typename T>
T await(QCoro::Task<T>&& task) {
  std::exception_ptr error;
  std::optional<T> result = QCoro::waitFor(detail::captured<T>(std::move(task), &error));
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}
inline void await(QCoro::Task<void>&& task) {
  std::exception_ptr error;
  QCoro::waitFor(detail::capturedVoid(std::move(task), &error));
  if (error) std::rethrow_exception(error);
}

// Spins the event loop until `done` is true or the time runs out; returns `done()`.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vedovozi::test
