// Named text channels between the host program and the library. The host sends bytes and gets an
// answer later; both directions are copied, nothing is shared. Payloads are UTF-8 text without
// framing; an empty payload stands for no text.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace vedovozi {

class Messenger {
 public:
  using Handler = std::function<QCoro::Task<QString>(QString message)>;
  // Receives the answer: the bytes, or nothing when the channel has no handler.
  using Reply = std::function<void(std::optional<QByteArray> answer)>;
  // Called when a handler fails; the answer is then empty.
  using FailureReport = std::function<void(const QString& channel, std::exception_ptr error)>;

  static Messenger& instance();

  void setHandler(const QString& channel, Handler handler);
  void removeHandler(const QString& channel);
  bool hasHandler(const QString& channel) const { return _handlers.contains(channel); }
  void setFailureReport(FailureReport report) { _failureReport = std::move(report); }

  // Delivers one message; the answer arrives through `reply` from the event loop, never before
  // deliver has returned.
  void deliver(const QString& channel, QByteArray payload, Reply reply);

  // The text codec of the channels.
  static QByteArray encode(const QString& text) { return text.toUtf8(); }
  // Every byte counts: a leading byte order mark stays a character (plain fromUtf8 drops it, and
  // the control messages are compared exactly).
  static QString decode(const QByteArray& bytes);

 private:
  QCoro::Task<void> _run(Handler handler, QString channel, QString message, Reply reply);

  QHash<QString, Handler> _handlers;
  FailureReport _failureReport;
};

}  // namespace vedovozi
