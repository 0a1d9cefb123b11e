// The host's end of a named text channel to the library: it sends, the library answers.
#pragma once

#include "runner/engine_api.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace vedovozi::host {

// A message is the UTF-8 bytes of one text, without any framing.
struct StringMessageCodec {
  static QByteArray encode(const QString& text) { return text.toUtf8(); }
  // No text when the payload is absent or empty.
  static std::optional<QString> decode(const std::optional<QByteArray>& payload);
};

class ControlChannel {
 public:
  static inline const QString kName = QStringLiteral("dedav.vpn/control");

  // `api` must outlive the channel.
  ControlChannel(const EngineApi& api, QString name = kName);
  // Answers that arrive afterwards are dropped.
  ~ControlChannel();

  // The answer's raw payload (nothing when the library gave none) reaches `onAnswer` later, on
  // this thread.
  void send(const QString& message, std::function<void(std::optional<QByteArray> answer)> onAnswer);

  const QString& name() const { return _name; }
  // Every message sent so far, oldest first (diagnostics and tests).
  const QStringList& sent() const { return _sent; }

 private:
  const EngineApi& _api;
  QString _name;
  QStringList _sent;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace vedovozi::host
