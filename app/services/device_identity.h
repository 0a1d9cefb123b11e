// The stable device id and the device name that backend requests carry.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vedovozi {

class Preferences;
class ProcessRunner;

class DeviceIdentity {
 public:
  static inline const QString kPrefKey = QStringLiteral("dedav.device.id");

  // Establishes the id and the name once per process; later calls return at once.
  // A failure to read or write the preference store propagates.
  static QCoro::Task<void> load();
  static QCoro::Task<void> load(std::shared_ptr<Preferences> prefs, std::shared_ptr<ProcessRunner> runner);

  // Absent until load has run.
  static std::optional<QString> id();
  static std::optional<QString> name();

  // The machine GUID as reg reports it, or nothing. Never fails.
  static QCoro::Task<std::optional<QString>> _windowsMachineGuid();
  static QCoro::Task<std::optional<QString>> _windowsMachineGuid(std::shared_ptr<ProcessRunner> runner);
  // 16 characters of lower-cased URL-safe Base64 over 12 random bytes.
  static QString _randomId();
  // The computer name, or nothing when it cannot be read.
  static std::optional<QString> _computerName();
  // The device name from the computer name: trimmed, or "windows" when empty or unreadable.
  static QString _nameFrom(const std::optional<QString>& computerName);

  // Tests only: forget the loaded id and name.
  static void resetForTests();

 private:
  struct State;
  static State& _state();
};

}  // namespace vedovozi
