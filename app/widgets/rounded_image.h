// An image drawn inside a rounded rectangle (the application icon on the sign-in screens). Painted
// with QPainter, so it needs no shader effects and draws the same on every renderer.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace vedovozi {

class RoundedImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(RoundedImage)
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  // The image could be read.
  Q_PROPERTY(bool ready READ ready NOTIFY sourceChanged)

 public:
  explicit RoundedImage(QQuickItem* parent = nullptr);

  QUrl source() const { return _source; }
  void setSource(const QUrl& source);
  qreal radius() const { return _radius; }
  void setRadius(qreal radius);
  bool ready() const { return !_image.isNull(); }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void sourceChanged();
  void radiusChanged();

 private:
  QUrl _source;
  QImage _image;
  QImage _scaled;
  qreal _radius = 0;
};

}  // namespace vedovozi
