/*
 * Builds the preference stores, command runner and registry directory that the foundation tests
 * work on. The two wrapper classes pass calls on to a real object and note them on the way: one
 * counts reads and writes and can make writes fail, the other records commands and can answer from
 * a script instead of starting a process.
 */
#include "tests/unit/foundation/support.h"

#include "app/errors.h"
#include "tests/support/test_env.h"

namespace vedovozi::test {

std::shared_ptr<Preferences> freshPreferences(QString* path) {
  const QString file = freshDir(QStringLiteral("prefs")) + QStringLiteral("/prefs.ini");
  if (path) *path = file;
  return Preferences::openFile(file);
}

std::optional<QString> CountingPreferences::getString(const QString& key) const {
  ++reads;
  return _inner->getString(key);
}
std::optional<bool> CountingPreferences::getBool(const QString& key) const {
  ++reads;
  return _inner->getBool(key);
}
std::optional<qint64> CountingPreferences::getInt(const QString& key) const {
  ++reads;
  return _inner->getInt(key);
}
bool CountingPreferences::contains(const QString& key) const {
  ++reads;
  return _inner->contains(key);
}
void CountingPreferences::setString(const QString& key, const QString& value) {
  _write();
  _inner->setString(key, value);
}
void CountingPreferences::setBool(const QString& key, bool value) {
  _write();
  _inner->setBool(key, value);
}
void CountingPreferences::setInt(const QString& key, qint64 value) {
  _write();
  _inner->setInt(key, value);
}
void CountingPreferences::remove(const QString& key) {
  _write();
  _inner->remove(key);
}
void CountingPreferences::_write() {
  // Counted before the throw, so a refused write counts too. The setters call this first, which
  // leaves _inner unchanged on failure.
  ++writes;
  if (failWrites) throw AppException(QStringLiteral("cannot write preferences (test)"));
}

QCoro::Task<ProcessResult> RecordingRunner::run(QString program, QStringList arguments, int timeoutMs) {
  // Recorded first, so a call whose script throws is still in the list.
  calls.append(QStringList{program} + arguments);
  if (script) co_return script(program, arguments);
  co_return co_await ProcessRunner::system()->run(program, arguments, timeoutMs);
}

QString freshFakeRegistry() {
  const QString dir = freshDir(QStringLiteral("registry"));
  // Processes started later inherit this variable; a new call redirects them to the newest
  // directory.
  qputenv("VEDOVOZI_FAKE_STATE_DIR", dir.toUtf8());
  return dir;
}

}  // namespace vedovozi::test
