// The route table and the screen stack. Screens ask it to navigate; the root QML view shows the top.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace vedovozi {

class Navigator : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("provided by the application")
  Q_PROPERTY(QStringList stack READ stack NOTIFY stackChanged)
  Q_PROPERTY(QString current READ current NOTIFY stackChanged)

 public:
  explicit Navigator(QObject* parent = nullptr);

  // The routes every screen may name: "/home", "/login", "/register", "/forgot", "/server-selection",
  // "/plans", "/settings".
  static const QStringList& routes();

  QStringList stack() const { return _stack; }
  QString current() const { return _stack.isEmpty() ? QString() : _stack.last(); }

  // Each call builds a fresh screen for the route. Unknown routes are refused (false).
  Q_INVOKABLE bool push(const QString& route);
  // Replaces the whole stack with the route.
  Q_INVOKABLE bool replaceAll(const QString& route);
  // Back one screen; false when only one screen is left. `result` is handed to whoever waits for
  // that screen to close (whenClosed).
  Q_INVOKABLE bool pop(const QVariant& result = QVariant());

  // A page that is not a route: a screen file of pages() ("PlanDetailScreen") built with the given
  // properties (the chosen plan, ...). Its stack entry is the file's name. Unknown names are refused.
  Q_INVOKABLE bool pushPage(const QString& name, const QVariantMap& properties);
  static const QStringList& pages();

  // Runs `then` once when the screen now on top of the stack is taken off it: with the result its
  // pop() gave, or a null result when it went with a replaceAll(). Nothing runs once `context` is gone.
  void whenClosed(QObject* context, std::function<void(const QVariant& result)> then);

  // A screen outside the route table on top of the stack ("/update", opened from the optional
  // update dialog with its record); the root view builds it like a pushed route.
  void pushScreen(const QString& screen);

  // The first screen: the stack becomes just `screen` (a route, or "/update" for the mandatory
  // update), without a navigation; the root view builds that screen itself. Empty: no screen.
  void start(const QString& screen);

  // The QML file of a route's screen (a page name is its own file name), by convention "/server-selection" -> "ServerSelectionScreen".
  static QString componentName(const QString& route);
  // qrc URL of that file, or of the placeholder when the screen does not exist yet.
  static QUrl screenUrl(const QString& route);
  static bool hasScreen(const QString& route);
  // The same for QML: Shell.navigator.urlOf(route), Shell.navigator.exists(route).
  Q_INVOKABLE QUrl urlOf(const QString& route) const { return screenUrl(route); }
  Q_INVOKABLE bool exists(const QString& route) const { return hasScreen(route); }

 Q_SIGNALS:
  void stackChanged();
  // Emitted for every navigation; `replace` is true for replaceAll.
  void navigated(const QString& route, bool replace);
  // Emitted for every successful pop.
  void popped();
  // Emitted for every pushPage(): the root view builds the page with these properties.
  void pagePushed(const QString& name, const QVariantMap& properties);

 private:
  QStringList _stack;
  QVariant _lastPopResult;  // the result of the pop that shortened the stack last
};

// Transient messages at the bottom of the window (a text, a colour, a duration).
class Notices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("provided by the application")

 public:
  explicit Notices(QObject* parent = nullptr);

  struct Notice {
    QString text;
    QString color;  // "#RRGGBB"; empty: the theme's default
    int durationMs = 4000;
  };

  Q_INVOKABLE void show(const QString& text, const QString& color = QString(), int durationMs = 4000);
  // Takes back a notice that is no longer true (a "Connected to ..." after the connection ended):
  // it leaves the queue, and goes at once if it is the one showing.
  Q_INVOKABLE void withdraw(const QString& text);
  const QList<Notice>& shown() const { return _shown; }  // every notice so far, for tests
  void clearForTests() { _shown.clear(); }

 Q_SIGNALS:
  void noticeShown(const QString& text, const QString& color, int durationMs);
  void noticeWithdrawn(const QString& text);

 private:
  QList<Notice> _shown;
};

}  // namespace vedovozi
