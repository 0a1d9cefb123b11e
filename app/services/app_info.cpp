#include "app/services/app_info.h"

#include <vedovozi_build_config.h>

#include <mutex>
#include <optional>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>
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
  // fourth component. The localised string tables are not needed for this.
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) break;
    if (path.size() > 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.data(), &handle);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.data(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT infoLen = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &infoLen) || info == nullptr ||
      infoLen < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
    return std::nullopt;
  const QString version = QStringLiteral("%1.%2.%3")
                              .arg(HIWORD(info->dwFileVersionMS))
                              .arg(LOWORD(info->dwFileVersionMS))
                              .arg(HIWORD(info->dwFileVersionLS));
  return std::make_pair(version, QString::number(LOWORD(info->dwFileVersionLS)));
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
