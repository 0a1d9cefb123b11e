#include "app/services/vpn_log.h"

#include "app/errors.h"

#include <QTime>

namespace vedovozi {

std::mutex& VpnLog::_mutex() {
  static std::mutex m;
  return m;
}

QStringList& VpnLog::_lines() {
  static QStringList lines;
  return lines;
}

void VpnLog::log(const QString& text) {
  _emit(QLatin1Char('I'), text);
}

void VpnLog::warn(const QString& text) {
  _emit(QLatin1Char('W'), text);
}

void VpnLog::error(const QString& message, const QString& error, const std::optional<QString>& stackTrace) {
  _emit(QLatin1Char('E'), message);
  _emit(QLatin1Char('E'), QStringLiteral("  -> ") + error);
  if (!stackTrace) return;
  const QStringList pieces = stackTrace->split(QLatin1Char('\n'));
  for (int i = 0; i < pieces.size() && i < kMaxStackLines; ++i) {
    if (pieces[i].trimmed().isEmpty()) continue;
    _emit(QLatin1Char('E'), QStringLiteral("  ") + pieces[i]);
  }
}

void VpnLog::error(const QString& message, const std::exception& error,
                   const std::optional<QString>& stackTrace) {
  VpnLog::error(message, errorText(error), stackTrace);
}

void VpnLog::_emit(QChar level, const QString& text) {
  if (text.isEmpty()) return;
  const QString line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) + QLatin1Char(' ') +
                       level + QStringLiteral("/[VedovOZI] ") + text;
  const QStringList pieces = _chunks(line);
  std::lock_guard lock(_mutex());
  QStringList& lines = _lines();
  for (const QString& piece : pieces) {
    lines.append(piece);
    if (lines.size() > kMaxLines) lines.remove(0, lines.size() - kMaxLines);
  }
}

QStringList VpnLog::_chunks(const QString& line) {
  QString rest = line;
  rest.remove(QLatin1Char('\r'));
  QStringList pieces;
  while (rest.size() > kMaxPiece) {
    pieces.append(rest.left(kMaxPiece));
    rest = rest.mid(kMaxPiece);
  }
  pieces.append(rest);
  return pieces;
}

QString VpnLog::dump() {
  std::lock_guard lock(_mutex());
  const QStringList& lines = _lines();
  const qsizetype from = lines.size() > kDumpLines ? lines.size() - kDumpLines : 0;
  return lines.mid(from).join(QLatin1Char('\n'));
}

QStringList VpnLog::lines() {
  std::lock_guard lock(_mutex());
  return _lines();
}

void VpnLog::resetForTests() {
  std::lock_guard lock(_mutex());
  _lines().clear();
}

}  // namespace vedovozi
