#include "app/services/app_info.h"

#include <vedovozi_build_config.h>

#include <mutex>
#include <optional>
#include <utility>

#ifdef _WIN32
#include "app/platform/win32/winapi.h"
#endif

namespace vedovozi {

struct AppInfo::State {
  std::mutex mutex;
  QString version = QString::fromUtf8(build::kVersion);
  QString buildNumber = QString::fromUtf8(build::kBuildNumber);
  QString fullVersion = _composeFullVersion(version, buildNumber);
};

AppInfo::State& AppInfo::_state() {
  static State state;
  return state;
}

namespace {

// Version and build number of the running program; nothing when they cannot be read.
std::optional<std::pair<QString, QString>> readPlatformVersion() {
#ifdef _WIN32
  // The fixed part of the executable's version resource: major.minor.patch and the build as the
  // fourth number (the generated resources.rc puts the build settings there).
  const std::optional<winapi::FileVersion> v = winapi::runningProgramVersion();
  if (!v) return std::nullopt;
  return std::make_pair(QStringLiteral("%1.%2.%3").arg(v->major).arg(v->minor).arg(v->patch),
                        QString::number(v->build));
#else
  return std::make_pair(QString::fromUtf8(build::kVersion), QString::fromUtf8(build::kBuildNumber));
#endif
}

}  // namespace

QCoro::Task<void> AppInfo::load() {
  try {
    if (auto v = readPlatformVersion()) _set(v->first, v->second);
  } catch (...) {
    // The values keep what they had.
  }
  co_return;
}

QString AppInfo::version() {
  std::lock_guard lock(_state().mutex);
  return _state().version;
}

QString AppInfo::buildNumber() {
  std::lock_guard lock(_state().mutex);
  return _state().buildNumber;
}

QString AppInfo::fullVersion() {
  std::lock_guard lock(_state().mutex);
  return _state().fullVersion;
}

QString AppInfo::_composeFullVersion(const QString& version, const QString& buildNumber) {
  if (buildNumber.isEmpty() || buildNumber == QLatin1String("0")) return version;
  return version + QStringLiteral(" (") + buildNumber + QLatin1Char(')');
}

void AppInfo::setForTests(const QString& version, const QString& buildNumber) {
  _set(version, buildNumber);
}

void AppInfo::_set(const QString& version, const QString& buildNumber) {
  const QString full = _composeFullVersion(version, buildNumber);
  std::lock_guard lock(_state().mutex);
  _state().version = version;
  _state().buildNumber = buildNumber;
  _state().fullVersion = full;
}

}  // namespace vedovozi
