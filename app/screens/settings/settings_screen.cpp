#include "app/screens/settings/settings_screen.h"

#include "app/errors.h"
#include "app/services/api_service.h"
#include "app/services/app_settings.h"
#include "app/services/vpn/vpn_service.h"
#include "app/shell/guarded.h"
#include "app/shell/shell.h"

namespace vedovozi {

SettingsScreen::SettingsScreen(QObject* parent) : ScreenModel(parent) {
  _followSettings();
  QObject::connect(this, &ScreenModel::contextChanged, this, &SettingsScreen::_followSettings);
}

void SettingsScreen::_followSettings() {
  if (_settings) QObject::disconnect(_settings, nullptr, this, nullptr);
  _settings = &ctx().settings();
  for (auto signal :
       {&AppSettings::startWithSystemChanged, &AppSettings::connectAtStartChanged, &AppSettings::themeChanged,
        &AppSettings::autoReconnectChanged, &AppSettings::blockWhileReconnectingChanged})
    QObject::connect(_settings, signal, this, &SettingsScreen::changed);
  Q_EMIT changed();
}

AppSettings& SettingsScreen::_appSettings() const {
  return *_settings;
}

QString SettingsScreen::_account() const {
  return VpnBackend::accountOf(ctx().api());
}

Notices* SettingsScreen::_noticesOrShell() const {
  return ctx().notices();
}

void SettingsScreen::_failed(const QString& what, const std::exception& e) {
  _noticesOrShell()->show(what + QStringLiteral(": ") + errorText(e), QStringLiteral("#B3261E"), 6000);
}

bool SettingsScreen::startWithSystem() const {
  return _appSettings().startWithSystem();
}

bool SettingsScreen::connectAtStart() const {
  return _appSettings().connectAtStart(_account());
}

bool SettingsScreen::autoReconnect() const {
  return _appSettings().autoReconnect();
}

bool SettingsScreen::blockWhileReconnecting() const {
  return _appSettings().blockWhileReconnecting();
}

QString SettingsScreen::theme() const {
  return themeChoiceName(_appSettings().theme());
}

void SettingsScreen::setStartWithSystem(bool on) {
  runGuarded(setStartWithSystemAsync(on));
}

QCoro::Task<void> SettingsScreen::setStartWithSystemAsync(bool on) {
  if (_startBusy || on == startWithSystem()) co_return;
  QPointer<SettingsScreen> self(this);
  QPointer<AppSettings> settings(_settings);
  _startBusy = true;
  Q_EMIT changed();
  try {
    co_await settings->setStartWithSystem(on);
  } catch (const std::exception& e) {
    if (self) _failed(QStringLiteral("Could not change the start with the system"), e);
  }
  if (!self) co_return;
  _startBusy = false;
  Q_EMIT changed();  // a refused change puts the switch back
}

void SettingsScreen::setConnectAtStart(bool on) {
  try {
    _appSettings().setConnectAtStart(_account(), on);
  } catch (const std::exception& e) {
    _failed(QStringLiteral("Could not save the setting"), e);
  }
  Q_EMIT changed();
}

void SettingsScreen::setAutoReconnect(bool on) {
  try {
    _appSettings().setAutoReconnect(on);
  } catch (const std::exception& e) {
    _failed(QStringLiteral("Could not save the setting"), e);
  }
  Q_EMIT changed();
}

void SettingsScreen::setBlockWhileReconnecting(bool on) {
  try {
    _appSettings().setBlockWhileReconnecting(on);
  } catch (const std::exception& e) {
    _failed(QStringLiteral("Could not save the setting"), e);
  }
  Q_EMIT changed();
}

void SettingsScreen::setTheme(const QString& choice) {
  try {
    _appSettings().setTheme(themeChoiceFrom(choice));
  } catch (const std::exception& e) {
    _failed(QStringLiteral("Could not save the setting"), e);
  }
  Q_EMIT changed();
}

}  // namespace vedovozi
