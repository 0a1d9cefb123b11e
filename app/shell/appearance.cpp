#include "app/shell/appearance.h"

#ifdef _WIN32
#include "app/platform/win32/winapi.h"
#endif

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

namespace vedovozi {

Appearance& Appearance::instance() {
  static Appearance appearance(AppSettings::instance());
  return appearance;
}

Appearance* Appearance::create(QQmlEngine*, QJSEngine*) {
  Appearance* appearance = &instance();
  QJSEngine::setObjectOwnership(appearance, QJSEngine::CppOwnership);
  return appearance;
}

Appearance::Appearance(AppSettings& settings, std::function<bool()> systemDark, QObject* parent)
    : QObject(parent), _settings(settings), _systemDark(std::move(systemDark)) {
  if (!_systemDark) _systemDark = &Appearance::systemPrefersDark;
  _dark = _compute();
  QObject::connect(&_settings, &AppSettings::themeChanged, this, &Appearance::refresh);
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

QString Appearance::choice() const {
  return themeChoiceName(_settings.theme());
}

bool Appearance::_compute() const {
  switch (_settings.theme()) {
    case ThemeChoice::light:
      return false;
    case ThemeChoice::dark:
      return true;
    case ThemeChoice::system:
      break;
  }
  return _systemDark();
}

void Appearance::refresh() {
  const bool dark = _compute();
  if (dark == _dark) {
    Q_EMIT darkChanged();  // the choice's name may have changed all the same
    return;
  }
  _dark = dark;
  Q_EMIT darkChanged();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends these to the application when the platform's theme or palette changes.
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange) &&
      _settings.theme() == ThemeChoice::system)
    refresh();
  return QObject::eventFilter(watched, event);
}

bool Appearance::systemPrefersDark() {
#ifdef _WIN32
  return winapi::appTheme() == winapi::AppTheme::dark;
#else
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
#endif
}

}  // namespace vedovozi
