// The optional update dialog's texts and its "Update" action (OptionalUpdateDialog.qml binds them).
#pragma once

#include "app/services/update_service.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

namespace vedovozi {

class OptionalUpdateDialog : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(OptionalUpdateDialogModel)
  Q_PROPERTY(QVariant update READ updateVariant WRITE setUpdate NOTIFY updateChanged)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString message READ message NOTIFY updateChanged)
  Q_PROPERTY(QString notes READ notes NOTIFY updateChanged)
  Q_PROPERTY(bool showNotes READ showNotes NOTIFY updateChanged)
  Q_PROPERTY(QString keepUsing READ keepUsing CONSTANT)

 public:
  explicit OptionalUpdateDialog(QObject* parent = nullptr);

  QVariant updateVariant() const { return _variant; }
  void setUpdate(const QVariant& update);

  static QString title() { return QStringLiteral("Update available"); }
  QString message() const;
  QString notes() const;
  bool showNotes() const { return !notes().isEmpty(); }
  static QString keepUsing();

  // "Update": the update screen for the same record, as a new page on top of the whole application.
  Q_INVOKABLE void accept();

 Q_SIGNALS:
  void updateChanged();

 private:
  QVariant _variant;
};

}  // namespace vedovozi
