// The statistics channel to the core's API inbound: unary gRPC calls over cleartext HTTP/2 (prior
// knowledge) on Qt Network, which the client has loaded anyway. gRPC's own library (with absl,
// protobuf and its threads, about 8 MB resident) is not needed for one small call a minute.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <chrono>
#include <memory>

namespace vedovozi {

class StatsChannel {
 public:
  struct Reply {
    int code = 0;  // gRPC status code, 0 OK
    QString message;
    QByteArray bytes;  // the response message, when code is 0
  };

  // A channel to `target` ("ipv4:127.0.0.1:15490", or host:port); its connection is opened with
  // the first call and let go after `idleTimeout` without one. Null for a target it cannot read.
  // Lives on the thread that opens it; calls are made and end on that thread.
  static std::shared_ptr<StatsChannel> open(const char* target, std::chrono::milliseconds idleTimeout);

  ~StatsChannel();
  StatsChannel(const StatsChannel&) = delete;
  StatsChannel& operator=(const StatsChannel&) = delete;

  // Starts one unary call of `method` ("/package.Service/Method") with the serialized request
  // message. The future always ends: with the server's status, UNAVAILABLE when the server cannot
  // be reached, DEADLINE_EXCEEDED after `deadline`, CANCELLED when the channel goes first.
  QFuture<Reply> call(const char* method, const QByteArray& request, std::chrono::milliseconds deadline);

  struct State;

 private:
  explicit StatsChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> _state;
};

// gRPC's length-prefixed message framing and its HTTP mapping, apart for tests.
QByteArray _grpcFrame(const QByteArray& message);
// The one message of a unary response body; false (with `error` set) when the body is not exactly
// one uncompressed message.
bool _grpcUnframe(const QByteArray& body, QByteArray& message, QString& error);
// gRPC's status code for an HTTP status that is not 200 (gRPC's HTTP to gRPC status mapping).
int _grpcCodeForHttpStatus(int httpStatus);

}  // namespace vedovozi
