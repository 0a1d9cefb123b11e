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
                                      QStringLiteral("/plans"),
                                      QStringLiteral("/settings")};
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
  _lastPopResult = QVariant();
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

bool Navigator::pop(const QVariant& result) {
  if (_stack.size() <= 1) return false;
  _lastPopResult = result;
  _stack.removeLast();
  Q_EMIT stackChanged();
  Q_EMIT popped();
  return true;
}

const QStringList& Navigator::pages() {
  static const QStringList kPages = {QStringLiteral("PlanDetailScreen")};
  return kPages;
}

bool Navigator::pushPage(const QString& name, const QVariantMap& properties) {
  if (!pages().contains(name)) return false;
  _stack.append(name);
  Q_EMIT stackChanged();
  Q_EMIT pagePushed(name, properties);
  return true;
}

void Navigator::whenClosed(QObject* context, std::function<void(const QVariant&)> then) {
  const qsizetype depth = _stack.size();
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(this, &Navigator::stackChanged, context ? context : this,
                                 [this, depth, connection, then = std::move(then)] {
                                   if (_stack.size() >= depth) return;
                                   QObject::disconnect(*connection);
                                   then(_lastPopResult);
                                 });
}

void Navigator::start(const QString& screen) {
  _stack = screen.isEmpty() ? QStringList() : QStringList{screen};
  Q_EMIT stackChanged();
}

QString Navigator::componentName(const QString& route) {
  if (pages().contains(route)) return route;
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

void Notices::withdraw(const QString& text) {
  Q_EMIT noticeWithdrawn(text);
}

}  // namespace vedovozi
