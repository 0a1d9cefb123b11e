// The client's version and build number, read once at start.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class AppInfo {
 public:
  // Reads the running program's version information. Never fails: on any failure the values stay
  // as they were (initially the version and build number this program was built with).
  static QCoro::Task<void> load();

  static QString version();
  static QString buildNumber();
  // "1.2.12 (12)", or the version alone when the build number is empty or "0".
  static QString fullVersion();

  // The rule behind fullVersion.
  static QString _composeFullVersion(const QString& version, const QString& buildNumber);

  // Tests only.
  static void setForTests(const QString& version, const QString& buildNumber);

 private:
  struct State;
  static State& _state();
  static void _set(const QString& version, const QString& buildNumber);
};

}  // namespace vedovozi
