#include "app/platform/preferences.h"

#include "app/errors.h"

#include <QSettings>

namespace vedovozi {

std::shared_ptr<Preferences> Preferences::user() {
  // QSettings keeps values typed in the registry; the INI format on Linux keeps them as text,
  // which the typed getters below read back.
  static std::shared_ptr<Preferences> store = std::make_shared<SettingsPreferences>(
      std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("VedovOZI"),
                                  QStringLiteral("VedovOZI")));
  return store;
}

std::shared_ptr<Preferences> Preferences::openFile(const QString& path) {
  return std::make_shared<SettingsPreferences>(std::make_unique<QSettings>(path, QSettings::IniFormat));
}

SettingsPreferences::SettingsPreferences(std::unique_ptr<QSettings> settings)
    : _settings(std::move(settings)) {}

SettingsPreferences::~SettingsPreferences() = default;

QString SettingsPreferences::fileName() const {
  return _settings->fileName();
}

std::optional<QString> SettingsPreferences::getString(const QString& key) const {
  QVariant v = _settings->value(key);
  if (!v.isValid()) return std::nullopt;
  return v.toString();
}

std::optional<bool> SettingsPreferences::getBool(const QString& key) const {
  QVariant v = _settings->value(key);
  if (!v.isValid()) return std::nullopt;
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString s = v.toString().trimmed().toLower();
  if (s == QLatin1String("true") || s == QLatin1String("1")) return true;
  if (s == QLatin1String("false") || s == QLatin1String("0")) return false;
  return std::nullopt;
}

std::optional<qint64> SettingsPreferences::getInt(const QString& key) const {
  QVariant v = _settings->value(key);
  if (!v.isValid()) return std::nullopt;
  bool ok = false;
  qint64 n = v.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

bool SettingsPreferences::contains(const QString& key) const {
  return _settings->contains(key);
}

void SettingsPreferences::setString(const QString& key, const QString& value) {
  _write(key, value);
}
void SettingsPreferences::setBool(const QString& key, bool value) {
  _write(key, value);
}
void SettingsPreferences::setInt(const QString& key, qint64 value) {
  _write(key, value);
}

void SettingsPreferences::remove(const QString& key) {
  _settings->remove(key);
  _flush();
}

void SettingsPreferences::_write(const QString& key, const QVariant& value) {
  _settings->setValue(key, value);
  _flush();
}

void SettingsPreferences::_flush() {
  _settings->sync();
  if (_settings->status() != QSettings::NoError)
    throw AppException(QStringLiteral("cannot write preferences to ") + _settings->fileName());
}

}  // namespace vedovozi
