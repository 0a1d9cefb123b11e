// The six-box entry for e-mailed codes: one digit per box, focus moving on, pastes spread over the boxes.
// The QML view (CodeInput.qml) forwards every edit here and shows `boxes` and `focusIndex`.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

namespace vedovozi {

class CodeInput : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(CodeInputModel)
  Q_PROPERTY(int length READ length WRITE setLength NOTIFY lengthChanged)
  Q_PROPERTY(QStringList boxes READ boxes NOTIFY boxesChanged)
  Q_PROPERTY(QString code READ code NOTIFY boxesChanged)
  Q_PROPERTY(int focusIndex READ focusIndex NOTIFY focusIndexChanged)

 public:
  static constexpr int kDefaultLength = 6;

  explicit CodeInput(QObject* parent = nullptr);
  explicit CodeInput(int length, QObject* parent = nullptr);

  int length() const { return static_cast<int>(_boxes.size()); }
  void setLength(int length);
  QStringList boxes() const { return _boxes; }
  // The texts of the boxes joined in order.
  QString code() const { return _boxes.join(QString()); }
  int focusIndex() const { return _focusIndex; }

  // The text of box `index` as the field now holds it after the user's edit. One character is a key
  // press; two or more arrived at once (a paste, or a digit typed into a filled box).
  Q_INVOKABLE void edit(int index, const QString& text);
  // The keyboard's "next"/"done" action in a box.
  Q_INVOKABLE void submitAction(int index);
  // Empties every box and puts the focus on the first.
  Q_INVOKABLE void clear();

 Q_SIGNALS:
  void lengthChanged();
  void boxesChanged();
  void focusIndexChanged();
  // The focus should move to box `index` (also emitted when it already is there).
  void focusRequested(int index);
  // Every change that leaves all boxes filled, and the submit action on a full code.
  void completed(const QString& code);

 private:
  void _setBox(int index, const QString& text);
  void _moveFocus(int index);
  void _checkComplete();

  QStringList _boxes;
  int _focusIndex = 0;
};

}  // namespace vedovozi
