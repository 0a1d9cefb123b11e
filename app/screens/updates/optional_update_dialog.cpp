#include "app/screens/updates/optional_update_dialog.h"

#include "app/services/app_info.h"
#include "app/shell/shell.h"

#include <QVariantMap>

namespace vedovozi {

OptionalUpdateDialog::OptionalUpdateDialog(QObject* parent) : QObject(parent) {}

void OptionalUpdateDialog::setUpdate(const QVariant& update) {
  _variant = update;
  Q_EMIT updateChanged();
}

QString OptionalUpdateDialog::message() const {
  return QStringLiteral("A new version (v") + _variant.toMap().value(QStringLiteral("version")).toString() +
         QStringLiteral(") is available.");
}

QString OptionalUpdateDialog::notes() const {
  return _variant.toMap().value(QStringLiteral("notes")).toString();
}

QString OptionalUpdateDialog::keepUsing() {
  return QStringLiteral("You can keep using v") + AppInfo::version() + QStringLiteral(" for now.");
}

void OptionalUpdateDialog::accept() {
  Shell::instance().openUpdateScreen(_variant);
}

}  // namespace vedovozi
