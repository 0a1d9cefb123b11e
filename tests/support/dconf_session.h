// The real gsettings on dconf, in a D-Bus session bus of this test's own: a private
// dbus-daemon (which starts dconf-service on demand), a private dconf database and runtime folder,
// and a `gsettings` wrapper first on PATH that runs the real program against them. Children started
// while it lives (the client under test, a crash client) reach the same settings through PATH;
// the machine's own session and settings are never touched.
#pragma once

#include <QProcess>
#include <QString>

#include <memory>

namespace vedovozi::test {

class DconfSession {
 public:
  DconfSession();
  ~DconfSession();
  DconfSession(const DconfSession&) = delete;
  DconfSession& operator=(const DconfSession&) = delete;

  // False when dbus-daemon, gsettings or the proxy schema is missing; error() says which.
  bool ok() const { return _error.isEmpty(); }
  QString error() const { return _error; }

  // `gsettings get SCHEMA KEY` as printed (GVariant text), trimmed; empty on failure.
  QString get(const QString& schema, const QString& key) const;
  bool set(const QString& schema, const QString& key, const QString& value) const;

  // The user's proxy in one line, "mode host port", for comparisons in tests.
  QString proxy() const;
  // Sets mode, http host and http port as given (GVariant text, e.g. "'manual'", "'a.example'", "3128").
  bool setProxy(const QString& mode, const QString& host, const QString& port) const;

  QString wrapperDir() const { return _bin; }

  // Ends the session bus (and the dconf-service it started), as when a desktop session's bus is
  // gone: reads still come from the database file, writes are lost while gsettings exits 0.
  void stopBus();

 private:
  QString _error;
  QString _root;
  QString _bin;
  QByteArray _savedPath;
  std::unique_ptr<QProcess> _bus;
};

}  // namespace vedovozi::test
