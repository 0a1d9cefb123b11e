#include "runner/control_channel.h"

namespace vedovozi::host {

std::optional<QString> StringMessageCodec::decode(const std::optional<QByteArray>& payload) {
  if (!payload || payload->isEmpty()) return std::nullopt;
  return QString::fromUtf8(*payload);
}

namespace {

struct PendingAnswer {
  std::weak_ptr<bool> alive;
  std::function<void(std::optional<QByteArray>)> onAnswer;
};

void deliverAnswer(void* context, const uint8_t* bytes, size_t length) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(context));
  if (pending->alive.expired()) return;
  std::optional<QByteArray> answer;
  if (bytes) answer = QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length));
  pending->onAnswer(std::move(answer));
}

}  // namespace

ControlChannel::ControlChannel(const EngineApi& api, QString name) : _api(api), _name(std::move(name)) {}

// Dropping `_alive` expires every pending answer.
ControlChannel::~ControlChannel() = default;

void ControlChannel::send(const QString& message, std::function<void(std::optional<QByteArray>)> onAnswer) {
  _sent.append(message);
  const QByteArray bytes = StringMessageCodec::encode(message);
  const QByteArray channel = _name.toUtf8();
  auto* pending = new PendingAnswer{_alive, std::move(onAnswer)};
  _api.channelSend(channel.constData(), reinterpret_cast<const uint8_t*>(bytes.constData()),
                   static_cast<size_t>(bytes.size()), &deliverAnswer, pending);
}

}  // namespace vedovozi::host
