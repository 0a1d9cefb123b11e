#include "app/services/app_settings.h"

#include "app/errors.h"
#include "app/platform/autostart.h"
#include "app/platform/preferences.h"
#include "app/services/vpn_log.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vedovozi {

QString themeChoiceName(ThemeChoice choice) {
  switch (choice) {
    case ThemeChoice::light:
      return QStringLiteral("light");
    case ThemeChoice::dark:
      return QStringLiteral("dark");
    case ThemeChoice::system:
      break;
  }
  return QStringLiteral("system");
}

ThemeChoice themeChoiceFrom(const QString& name) {
  if (name == QLatin1String("light")) return ThemeChoice::light;
  if (name == QLatin1String("dark")) return ThemeChoice::dark;
  return ThemeChoice::system;
}

AppSettings& AppSettings::instance() {
  static AppSettings settings(Preferences::user(), Autostart::system());
  return settings;
}

AppSettings::AppSettings(std::shared_ptr<Preferences> preferences, std::shared_ptr<Autostart> autostart,
                         QObject* parent)
    : QObject(parent), _prefs(std::move(preferences)), _autostart(std::move(autostart)) {}

AppSettings::~AppSettings() = default;

bool AppSettings::_flag(const QString& key) const {
  return _prefs->getBool(key).value_or(false);
}

bool AppSettings::startWithSystem() const {
  return _flag(kStartWithSystem);
}

QCoro::Task<void> AppSettings::setStartWithSystem(bool on) {
  if (on)
    co_await _autostart->enable(Autostart::programPath());
  else
    co_await _autostart->disable();
  _prefs->setBool(kStartWithSystem, on);
  VpnLog::log(QStringLiteral("settings: start with the system ") +
              (on ? QStringLiteral("on") : QStringLiteral("off")));
  Q_EMIT startWithSystemChanged();
}

QCoro::Task<void> AppSettings::refreshStartEntry() {
  if (!startWithSystem()) co_return;
  try {
    co_await _autostart->enable(Autostart::programPath());
  } catch (const std::exception& e) {
    VpnLog::warn(QStringLiteral("settings: the start entry could not be refreshed: ") + errorText(e));
  }
}

namespace {

QJsonObject accountMap(const Preferences& prefs, const QString& key) {
  const std::optional<QString> text = prefs.getString(key);
  if (!text) return {};
  return QJsonDocument::fromJson(text->toUtf8()).object();
}

}  // namespace

bool AppSettings::connectAtStart(const QString& account) const {
  if (account.isEmpty()) return false;
  return accountMap(*_prefs, kConnectAtStart).value(account).toBool(false);
}

void AppSettings::setConnectAtStart(const QString& account, bool on) {
  if (account.isEmpty()) return;
  QJsonObject map = accountMap(*_prefs, kConnectAtStart);
  if (on)
    map.insert(account, true);
  else
    map.remove(account);
  if (map.isEmpty())
    _prefs->remove(kConnectAtStart);
  else
    _prefs->setString(kConnectAtStart, QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact)));
  Q_EMIT connectAtStartChanged();
}

ThemeChoice AppSettings::theme() const {
  return themeChoiceFrom(_prefs->getString(kTheme).value_or(QString()));
}

void AppSettings::setTheme(ThemeChoice choice) {
  if (choice == theme()) return;
  _prefs->setString(kTheme, themeChoiceName(choice));
  Q_EMIT themeChanged();
}

bool AppSettings::autoReconnect() const {
  return _flag(kAutoReconnect);
}

void AppSettings::setAutoReconnect(bool on) {
  if (on == autoReconnect()) return;
  _prefs->setBool(kAutoReconnect, on);
  Q_EMIT autoReconnectChanged();
  Q_EMIT blockWhileReconnectingChanged();
}

bool AppSettings::blockWhileReconnecting() const {
  return autoReconnect() && _flag(kBlockWhileReconnecting);
}

void AppSettings::setBlockWhileReconnecting(bool on) {
  if (on == _flag(kBlockWhileReconnecting)) return;
  _prefs->setBool(kBlockWhileReconnecting, on);
  Q_EMIT blockWhileReconnectingChanged();
}

bool AppSettings::takeConnectAtStart() {
  const bool armed = _connectAtStartArmed;
  _connectAtStartArmed = false;
  return armed;
}

}  // namespace vedovozi
