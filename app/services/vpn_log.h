// The process-wide in-memory diagnostic log: at most 800 lines, read back for diagnostics.
#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <mutex>
#include <optional>

namespace vedovozi {

class VpnLog {
 public:
  static constexpr int kMaxLines = 800;
  static constexpr int kMaxPiece = 900;
  static constexpr int kDumpLines = 150;
  static constexpr int kMaxStackLines = 8;

  static void log(const QString& text);
  static void warn(const QString& text);
  static void error(const QString& message, const QString& error,
                    const std::optional<QString>& stackTrace = std::nullopt);
  static void error(const QString& message, const std::exception& error,
                    const std::optional<QString>& stackTrace = std::nullopt);
  static QString dump();

  // Copy of every stored line, oldest first (tests and diagnostics).
  static QStringList lines();
  // Tests only: start from an empty log.
  static void resetForTests();

  static void _emit(QChar level, const QString& text);
  static QStringList _chunks(const QString& line);

 private:
  static std::mutex& _mutex();
  static QStringList& _lines();
};

}  // namespace vedovozi
