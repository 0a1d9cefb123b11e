#include "app/widgets/flag_images.h"

#include "app/shell/engine.h"

#include <QFileInfo>
#include <QQmlEngine>

namespace vedovozi {

FlagImages* FlagImages::create(QQmlEngine*, QJSEngine*) {
  static FlagImages instance;
  QQmlEngine::setObjectOwnership(&instance, QQmlEngine::CppOwnership);
  return &instance;
}

QString FlagImages::isoCode(const QString& flag) {
  const QList<uint> points = flag.toUcs4();
  if (points.size() != 2) return {};
  QString code;
  for (uint p : points) {
    // Regional indicator symbols U+1F1E6 (A) .. U+1F1FF (Z).
    if (p < 0x1F1E6 || p > 0x1F1FF) return {};
    code.append(QChar(static_cast<char16_t>(u'a' + (p - 0x1F1E6))));
  }
  return code;
}

QString FlagImages::folder() {
  return engine::assetsPath() + QStringLiteral("/flags");
}

QUrl FlagImages::imageUrl(const QString& flag) {
  const QString code = isoCode(flag);
  if (code.isEmpty()) return {};
  const QString path = folder() + QLatin1Char('/') + code + QStringLiteral(".svg");
  if (!QFileInfo::exists(path)) return {};
  return QUrl::fromLocalFile(path);
}

}  // namespace vedovozi
