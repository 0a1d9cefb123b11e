#include "app/widgets/rounded_image.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

namespace vedovozi {

RoundedImage::RoundedImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void RoundedImage::setSource(const QUrl& source) {
  if (_source == source) return;
  _source = source;
  QString path;
  if (source.isLocalFile())
    path = source.toLocalFile();
  else if (source.scheme() == QLatin1String("qrc"))
    path = QLatin1Char(':') + source.path();
  else
    path = source.toString();
  _image = path.isEmpty() ? QImage() : QImage(path);
  _scaled = QImage();
  Q_EMIT sourceChanged();
  update();
}

void RoundedImage::setRadius(qreal radius) {
  if (qFuzzyCompare(_radius, radius)) return;
  _radius = radius;
  Q_EMIT radiusChanged();
  update();
}

void RoundedImage::paint(QPainter* painter) {
  if (_image.isNull()) return;
  const QRectF box(0, 0, width(), height());
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(box, _radius, _radius);
  painter->setClipPath(clip);
  // Scaled once per size with a proper filter: a large icon drawn straight down to 88 px aliases.
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const QSize pixels = (box.size() * dpr).toSize();
  if (_scaled.size() != pixels && !pixels.isEmpty())
    _scaled = _image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  painter->drawImage(box, _scaled.isNull() ? _image : _scaled);
}

}  // namespace vedovozi
