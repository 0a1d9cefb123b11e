// Test isolation: every test process runs with a private HOME, XDG folders and TMPDIR, and with
// tests/support/fakebin first on PATH, so no test reads or writes the real user's settings.
#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace vedovozi::test {

// Called by the test main before the Qt application object exists.
void isolateProcess();

// The private root folder of this test process (HOME lives inside it).
QString sandboxRoot();
// A fresh empty folder inside the sandbox.
QString freshDir(const QString& name);

QString fixturesDir();  // tests/support/fixtures
QString fakeBinDir();   // tests/support/fakebin
QString binDir();       // the build's bin/ folder (tools, backend, host program)
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);

// Runs the event loop until the task completes and returns its value (rethrows its error).
template <typename T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until `done` is true or the time runs out; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vedovozi::test
