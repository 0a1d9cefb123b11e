/*
 * Settles an id and a display name for the device and holds them in one process-wide state. load()
 * tries the Windows machine GUID first, then the id kept in the preferences, then a random one,
 * and stores whichever it chose. id() and name() return nothing until a load has completed; after
 * that, further loads return at once.
 */
#include "app/services/device_identity.h"

#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "wire/crypto.h"

#include <QRegularExpression>
#include <QSysInfo>

#ifdef _WIN32
#include "app/platform/win32/winapi.h"
#endif

namespace vedovozi {

// Both values are filled together at the end of load(); a present id also serves as the mark that
// loading is done.
struct DeviceIdentity::State {
  std::optional<QString> id;
  std::optional<QString> name;
};

DeviceIdentity::State& DeviceIdentity::_state() {
  static State state;
  return state;
}

std::optional<QString> DeviceIdentity::id() {
  return _state().id;
}
std::optional<QString> DeviceIdentity::name() {
  return _state().name;
}

void DeviceIdentity::resetForTests() {
  // Clears only the memory; an id already written to the preferences stays there for the next
  // load.
  _state() = State{};
}

QCoro::Task<void> DeviceIdentity::load() {
  co_await load(Preferences::user(), ProcessRunner::system());
}

QCoro::Task<void> DeviceIdentity::load(std::shared_ptr<Preferences> prefs,
                                       std::shared_ptr<ProcessRunner> runner) {
  if (_state().id) co_return;

  std::optional<QString> candidate;
  std::optional<QString> computerName;
  try {
    const std::optional<QString> guid = co_await _windowsMachineGuid(runner);
    // Lowercased so that letter case can't yield two ids: "AB-12" becomes "win-ab-12".
    if (guid && !guid->isEmpty()) candidate = QStringLiteral("win-") + guid->toLower();
    computerName = _computerName();
  } catch (...) {
    // Without the GUID or the name the id falls back to the stored or a random one.
  }
  // Another load may have finished while this one waited for reg.
  if (_state().id) co_return;

  // The stored id counts only when no GUID was found, so a GUID replaces a random id saved
  // earlier.
  if (!candidate) candidate = prefs->getString(kPrefKey);
  if (!candidate || candidate->isEmpty()) candidate = QStringLiteral("dedav-") + _randomId();
  // Saving a GUID-based id too lets a later start keep it when the reg query fails. If this call
  // throws, the state stays empty and another load can try again.
  prefs->setString(kPrefKey, *candidate);

  _state().id = *candidate;
  _state().name = _nameFrom(computerName);
}

QString DeviceIdentity::_nameFrom(const std::optional<QString>& computerName) {
  const QString trimmed = computerName ? computerName->trimmed() : QString();
  // A missing, empty or blank name becomes "windows".
  return trimmed.isEmpty() ? QStringLiteral("windows") : trimmed;
}

QCoro::Task<std::optional<QString>> DeviceIdentity::_windowsMachineGuid() {
  co_return co_await _windowsMachineGuid(ProcessRunner::system());
}

QCoro::Task<std::optional<QString>> DeviceIdentity::_windowsMachineGuid(
    std::shared_ptr<ProcessRunner> runner) {
  // Built before the co_await: GCC cannot keep an initializer list alive across a suspension.
  const QStringList args{QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                         QStringLiteral("/v"), QStringLiteral("MachineGuid")};
  try {
    const ProcessResult result = co_await runner->run(QStringLiteral("reg"), args);
    if (!result.started || result.exitCode != 0) co_return std::nullopt;
    // Takes the run of non-blank characters after the type, so "MachineGuid    REG_SZ    ab-12"
    // gives "ab-12".
    static const QRegularExpression pattern(QStringLiteral("MachineGuid\\s+REG_SZ\\s+(\\S+)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(result.standardOutput));
    if (!match.hasMatch()) co_return std::nullopt;
    co_return match.captured(1);
  } catch (...) {
    co_return std::nullopt;
  }
}

QString DeviceIdentity::_randomId() {
  // 12 bytes make exactly 16 Base64 characters, so the whole id with its "dedav-" prefix has 22.
  const wire::Bytes bytes = wire::randomBytes(12);
  QString id = QString::fromStdString(wire::base64UrlEncodeNoPad(bytes));
  id.remove(QLatin1Char('='));
  return id.toLower();
}

std::optional<QString> DeviceIdentity::_computerName() {
#ifdef _WIN32
  const std::optional<std::wstring> name = winapi::computerName();
  if (!name) return std::nullopt;
  return QString::fromStdWString(*name);
#else
  const QString host = QSysInfo::machineHostName();
  if (host.isEmpty()) return std::nullopt;
  return host;
#endif
}

}  // namespace vedovozi
