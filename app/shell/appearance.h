// Light or dark: the user's theme choice, or the system's when the choice is to follow it. In QML
// the singleton `Appearance` (Theme.qml reads `Appearance.dark`); the host program asks for it to
// colour its title bar.
#pragma once

#include "app/services/app_settings.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <functional>

class QQmlEngine;
class QJSEngine;

namespace vedovozi {

class Appearance : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  // "system", "light" or "dark".
  Q_PROPERTY(QString choice READ choice NOTIFY darkChanged)

 public:
  static Appearance& instance();
  static Appearance* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

  // `systemDark` null: the platform's own answer (systemPrefersDark).
  Appearance(AppSettings& settings, std::function<bool()> systemDark = {}, QObject* parent = nullptr);

  bool dark() const { return _dark; }
  QString choice() const;
  // Reads the system's choice again (the system announced a change of theme or palette).
  void refresh();

  // Windows: "AppsUseLightTheme" is 0. Elsewhere: the platform's palette has a dark window colour
  // (a desktop with a dark GTK or KDE theme gives one).
  static bool systemPrefersDark();

 Q_SIGNALS:
  void darkChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool _compute() const;
  AppSettings& _settings;
  std::function<bool()> _systemDark;
  bool _dark = false;
};

}  // namespace vedovozi
