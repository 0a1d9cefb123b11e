#include "app/shell/messenger.h"

#include <QStringDecoder>
#include <QTimer>

namespace vedovozi {

Messenger& Messenger::instance() {
  static Messenger messenger;
  return messenger;
}

QString Messenger::decode(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  return decoder(bytes);
}

void Messenger::setHandler(const QString& channel, Handler handler) {
  _handlers.insert(channel, std::move(handler));
}

void Messenger::removeHandler(const QString& channel) {
  _handlers.remove(channel);
}

void Messenger::deliver(const QString& channel, QByteArray payload, Reply reply) {
  const auto it = _handlers.constFind(channel);
  if (it == _handlers.constEnd()) {
    QTimer::singleShot(0, [reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  Handler handler = *it;
  QString message = decode(payload);
  // Started from the event loop, so that a handler that answers at once still answers later.
  QTimer::singleShot(0, [this, handler = std::move(handler), channel, message = std::move(message),
                         reply = std::move(reply)]() mutable {
    _run(std::move(handler), channel, std::move(message), std::move(reply));
  });
}

QCoro::Task<void> Messenger::_run(Handler handler, QString channel, QString message, Reply reply) {
  std::optional<QByteArray> answer;
  try {
    answer = encode(co_await handler(std::move(message)));
  } catch (...) {
    if (_failureReport) _failureReport(channel, std::current_exception());
    answer = QByteArray();
  }
  reply(std::move(answer));
}

}  // namespace vedovozi
