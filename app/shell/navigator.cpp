#include "app/shell/navigator.h"

#include <QFile>
#include <QRegularExpression>

namespace vedovozi {

Navigator::Navigator(QObject* parent) : QObject(parent) {}

const QStringList& Navigator::routes() {
  static const QStringList kRoutes = {QStringLiteral("/home"),
                                      QStringLiteral("/login"),
                                      QStringLiteral("/register"),
                                      QStringLiteral("/forgot"),
                                      QStringLiteral("/server-selection"),
                                      QStringLiteral("/plans")};
  return kRoutes;
}

bool Navigator::push(const QString& route) {
  if (!routes().contains(route)) return false;
  _stack.append(route);
  Q_EMIT stackChanged();
  Q_EMIT navigated(route, false);
  return true;
}

bool Navigator::replaceAll(const QString& route) {
  if (!routes().contains(route)) return false;
  _stack = QStringList{route};
  Q_EMIT stackChanged();
  Q_EMIT navigated(route, true);
  return true;
}

void Navigator::pushScreen(const QString& screen) {
  _stack.append(screen);
  Q_EMIT stackChanged();
  Q_EMIT navigated(screen, false);
}

bool Navigator::pop() {
  if (_stack.size() <= 1) return false;
  _stack.removeLast();
  Q_EMIT stackChanged();
  Q_EMIT popped();
  return true;
}

void Navigator::start(const QString& screen) {
  _stack = screen.isEmpty() ? QStringList() : QStringList{screen};
  Q_EMIT stackChanged();
}

QString Navigator::componentName(const QString& route) {
  QString name;
  for (const QString& word : route.split(QRegularExpression(QStringLiteral("[/\\-_]")), Qt::SkipEmptyParts))
    name += word.left(1).toUpper() + word.mid(1);
  return name + QStringLiteral("Screen");
}

bool Navigator::hasScreen(const QString& route) {
  return QFile::exists(QStringLiteral(":/VedovOZI/") + componentName(route) + QStringLiteral(".qml"));
}

QUrl Navigator::screenUrl(const QString& route) {
  if (hasScreen(route))
    return QUrl(QStringLiteral("qrc:/VedovOZI/") + componentName(route) + QStringLiteral(".qml"));
  return QUrl(QStringLiteral("qrc:/VedovOZI/RoutePlaceholder.qml"));
}

Notices::Notices(QObject* parent) : QObject(parent) {}

void Notices::show(const QString& text, const QString& color, int durationMs) {
  _shown.append(Notice{text, color, durationMs});
  Q_EMIT noticeShown(text, color, durationMs);
}

}  // namespace vedovozi
