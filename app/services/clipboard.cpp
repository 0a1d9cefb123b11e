#include "app/services/clipboard.h"

#include "app/errors.h"

#include <QClipboard>
#include <QGuiApplication>

namespace vedovozi {

void Clipboard::setText(const QString& text) {
  // QGuiApplication::clipboard() needs a GUI application object; without one it would abort.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw AppException(QStringLiteral("no clipboard"));
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) throw AppException(QStringLiteral("no clipboard"));
  clipboard->setText(text);
}

Clipboard::Writer Clipboard::system() {
  return [](const QString& text) { setText(text); };
}

}  // namespace vedovozi
