// The bundled flag images (assets/flags/<iso code>.svg) behind a server's flag text.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>

class QQmlEngine;
class QJSEngine;

namespace vedovozi {

class FlagImages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static FlagImages* create(QQmlEngine*, QJSEngine*);

  // "de" for the regional indicator pair of DE; empty for anything that is not exactly one such
  // pair (emoji, plain letters, a single indicator, three of them).
  Q_INVOKABLE static QString isoCode(const QString& flag);
  // The bundled image of that country, or an empty URL when the text is no pair or no image is
  // bundled for it.
  Q_INVOKABLE static QUrl imageUrl(const QString& flag);
  // The folder the images are read from (the assets' "flags").
  static QString folder();
};

}  // namespace vedovozi
