#include "app/widgets/code_input.h"

#include <algorithm>

namespace vedovozi {

namespace {
bool isAsciiDigit(QChar c) {
  return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

QString digitsOnly(const QString& text) {
  QString out;
  for (QChar c : text)
    if (isAsciiDigit(c)) out.append(c);
  return out;
}
}  // namespace

CodeInput::CodeInput(QObject* parent) : CodeInput(kDefaultLength, parent) {}

CodeInput::CodeInput(int length, QObject* parent) : QObject(parent) {
  for (int i = 0; i < std::max(1, length); ++i) _boxes.append(QString());
}

void CodeInput::setLength(int length) {
  length = std::max(1, length);
  if (length == this->length()) return;
  _boxes = QStringList();
  for (int i = 0; i < length; ++i) _boxes.append(QString());
  _focusIndex = 0;
  Q_EMIT lengthChanged();
  Q_EMIT boxesChanged();
  Q_EMIT focusIndexChanged();
}

void CodeInput::edit(int index, const QString& text) {
  const int n = length();
  if (index < 0 || index >= n) return;

  if (text.size() >= 2) {
    // A paste: keep the digits only and spread them from this box on.
    // A paste without digits writes nothing, but the boxes, the focus and the completion rule are
    // applied all the same.
    const QString digits = digitsOnly(text);
    const int count = std::min<int>(n - index, static_cast<int>(digits.size()));
    QStringList next = _boxes;
    for (int k = 0; k < count; ++k) next[index + k] = digits.mid(k, 1);
    // Rewrite every box from the joined code so that the boxes always read as one contiguous code.
    const QString joined = next.join(QString());
    for (int k = 0; k < n; ++k) next[k] = k < joined.size() ? joined.mid(k, 1) : QString();
    _boxes = next;
    Q_EMIT boxesChanged();
    _moveFocus(std::min<int>(static_cast<int>(joined.size()), n - 1));
    _checkComplete();
    return;
  }

  if (text.size() == 1 && !isAsciiDigit(text.at(0))) {
    // Non-digits are never accepted.
    Q_EMIT boxesChanged();
    return;
  }

  _setBox(index, text);
  if (text.size() == 1 && index + 1 < n) _moveFocus(index + 1);
  _checkComplete();
}

void CodeInput::submitAction(int index) {
  Q_UNUSED(index);
  const QString c = code();
  if (c.size() == length()) Q_EMIT completed(c);
}

void CodeInput::clear() {
  for (QString& box : _boxes) box.clear();
  Q_EMIT boxesChanged();
  _moveFocus(0);
}

void CodeInput::_setBox(int index, const QString& text) {
  if (_boxes[index] == text) return;
  _boxes[index] = text;
  Q_EMIT boxesChanged();
}

void CodeInput::_moveFocus(int index) {
  if (_focusIndex != index) {
    _focusIndex = index;
    Q_EMIT focusIndexChanged();
  }
  Q_EMIT focusRequested(index);
}

void CodeInput::_checkComplete() {
  const QString c = code();
  if (c.size() == length()) Q_EMIT completed(c);
}

}  // namespace vedovozi
