// The user's choices on the Settings screen, kept in the preference store. Each takes effect at
// once: the change is announced and whoever depends on it (the look, the engine, the start of the
// next session) reads it from here.
//
// Per OS user: start with the system, the theme, automatic reconnection and blocking traffic while
// reconnecting (they concern this machine). Per account: connecting at start (it connects to that
// account's saved connection).
#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vedovozi {

class Autostart;
class Preferences;

enum class ThemeChoice { system, light, dark };

// "system", "light", "dark"; anything else reads as system.
QString themeChoiceName(ThemeChoice choice);
ThemeChoice themeChoiceFrom(const QString& name);

class AppSettings : public QObject {
  Q_OBJECT

 public:
  static inline const QString kStartWithSystem = QStringLiteral("start_with_system");
  static inline const QString kConnectAtStart = QStringLiteral("connect_at_start");  // JSON: account -> true
  static inline const QString kTheme = QStringLiteral("theme");
  static inline const QString kAutoReconnect = QStringLiteral("auto_reconnect");
  static inline const QString kBlockWhileReconnecting = QStringLiteral("block_traffic_while_reconnecting");

  // The process-wide settings on the user's store and the platform's autostart.
  static AppSettings& instance();

  AppSettings(std::shared_ptr<Preferences> preferences, std::shared_ptr<Autostart> autostart,
              QObject* parent = nullptr);
  ~AppSettings() override;

  bool startWithSystem() const;
  // Writes or removes the system's start entry first and keeps the choice once that worked; throws
  // AppException (the entry and the choice unchanged) when it did not.
  QCoro::Task<void> setStartWithSystem(bool on);
  // At start: an entry that is on is written again, so that it names the program where it is now
  // (an update or a move may have changed the path). Never fails.
  QCoro::Task<void> refreshStartEntry();

  // `account` as VpnBackend::accountOf gives it; an empty account is never on.
  bool connectAtStart(const QString& account) const;
  void setConnectAtStart(const QString& account, bool on);

  ThemeChoice theme() const;
  void setTheme(ThemeChoice choice);

  bool autoReconnect() const;
  void setAutoReconnect(bool on);
  // Only ever in effect together with automatic reconnection.
  bool blockWhileReconnecting() const;
  void setBlockWhileReconnecting(bool on);

  // The start-up arms this when the first screen is the signed-in one; the first dashboard takes it.
  void armConnectAtStart() { _connectAtStartArmed = true; }
  bool takeConnectAtStart();

  Preferences& preferences() const { return *_prefs; }
  Autostart& autostart() const { return *_autostart; }

 Q_SIGNALS:
  void startWithSystemChanged();
  void connectAtStartChanged();
  void themeChanged();
  void autoReconnectChanged();
  void blockWhileReconnectingChanged();

 private:
  bool _flag(const QString& key) const;
  std::shared_ptr<Preferences> _prefs;
  std::shared_ptr<Autostart> _autostart;
  bool _connectAtStartArmed = false;
};

}  // namespace vedovozi
