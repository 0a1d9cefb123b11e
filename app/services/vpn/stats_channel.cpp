#include "app/services/vpn/stats_channel.h"

#include <QAbstractNetworkCache>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <utility>

namespace vedovozi {

namespace {

// gRPC status codes used here.
constexpr int kCancelled = 1;
constexpr int kUnknown = 2;
constexpr int kDeadlineExceeded = 4;
constexpr int kResourceExhausted = 8;
constexpr int kPermissionDenied = 7;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

// A reply larger than this is not a statistics response; the call fails rather than buffer it.
constexpr qint64 kMaxResponseBytes = 4 * 1024 * 1024;

// Keeps nothing. Qt hands a reply's trailers over as a second round of headers, and with no cache
// at all it then tries to start caching the reply it has already received, with a critical
// message on every call; with this one caching is on from the start and stores nothing.
class NoCache final : public QAbstractNetworkCache {
 public:
  QNetworkCacheMetaData metaData(const QUrl&) override { return {}; }
  void updateMetaData(const QNetworkCacheMetaData&) override {}
  QIODevice* data(const QUrl&) override { return nullptr; }
  bool remove(const QUrl&) override { return false; }
  qint64 cacheSize() const override { return 0; }
  QIODevice* prepare(const QNetworkCacheMetaData&) override { return nullptr; }
  void insert(QIODevice*) override {}
  void clear() override {}
};

// The last of the values Qt joined with ", " (a field that came in the headers and the trailers).
QByteArray lastValue(const QByteArray& joined) {
  const qsizetype comma = joined.lastIndexOf(',');
  return (comma < 0 ? joined : joined.mid(comma + 1)).trimmed();
}

}  // namespace

QByteArray _grpcFrame(const QByteArray& message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  QByteArray out;
  out.reserve(5 + message.size());
  out.append('\0');  // not compressed
  out.append(static_cast<char>(n >> 24));
  out.append(static_cast<char>(n >> 16));
  out.append(static_cast<char>(n >> 8));
  out.append(static_cast<char>(n));
  out.append(message);
  return out;
}

bool _grpcUnframe(const QByteArray& body, QByteArray& message, QString& error) {
  if (body.size() < 5) {
    error = body.isEmpty() ? QStringLiteral("the response has no message")
                           : QStringLiteral("the response ends inside a message prefix");
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(body.constData());
  if (p[0] != 0) {
    error = QStringLiteral("the response message is compressed, which was not asked for");
    return false;
  }
  const std::uint64_t n = (std::uint64_t(p[1]) << 24) | (std::uint64_t(p[2]) << 16) |
                          (std::uint64_t(p[3]) << 8) | std::uint64_t(p[4]);
  const auto left = static_cast<std::uint64_t>(body.size() - 5);
  if (n > left) {
    error = QStringLiteral("the response ends inside its message");
    return false;
  }
  if (n < left) {
    error = QStringLiteral("more than one message in a unary response");
    return false;
  }
  message = body.mid(5);
  return true;
}

int _grpcCodeForHttpStatus(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

struct StatsChannel::State {
  QNetworkAccessManager manager;
  QUrl base;
  QTimer idle;

  struct Pending {
    QPromise<Reply> promise;
    QTimer* deadline = nullptr;
    bool timedOut = false;
    bool tooLarge = false;
  };
  QHash<QNetworkReply*, Pending*> calls;
  bool closing = false;

  void finish(QNetworkReply* reply);
};

namespace {

StatsChannel::Reply readReply(QNetworkReply* reply) {
  StatsChannel::Reply out;
  const int http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (http == 0) {
    // No HTTP answer at all: nothing listens, the connection broke, or the stream was reset.
    out.code = kUnavailable;
    out.message = reply->errorString();
    return out;
  }
  // Trailers-only answers carry the status in the headers; others in the trailers, which Qt merges
  // into the reply's headers by the time it has finished.
  const QByteArray status = lastValue(reply->rawHeader("grpc-status"));
  if (status.isEmpty()) {
    if (http != 200) {
      out.code = _grpcCodeForHttpStatus(http);
      out.message = QStringLiteral("HTTP %1 without a gRPC status").arg(http);
    } else {
      out.code = reply->error() == QNetworkReply::NoError ? kInternal : kUnavailable;
      out.message = reply->error() == QNetworkReply::NoError
                        ? QStringLiteral("the response ended without a gRPC status")
                        : reply->errorString();
    }
    return out;
  }
  bool ok = false;
  const int code = status.toInt(&ok);
  if (!ok || code < 0 || code > 16) {
    out.code = kUnknown;
    out.message = QStringLiteral("unreadable gRPC status: ") + QString::fromLatin1(status.left(32));
    return out;
  }
  if (code != 0) {
    out.code = code;
    out.message = QString::fromUtf8(QByteArray::fromPercentEncoding(reply->rawHeader("grpc-message")));
    if (out.message.isEmpty()) out.message = QStringLiteral("gRPC status %1").arg(code);
    return out;
  }
  if (reply->error() != QNetworkReply::NoError || http != 200) {
    out.code = http != 200 ? _grpcCodeForHttpStatus(http) : kUnavailable;
    out.message = reply->errorString();
    return out;
  }
  QString error;
  if (!_grpcUnframe(reply->readAll(), out.bytes, error)) {
    out.code = kInternal;
    out.message = error;
    out.bytes.clear();
  }
  return out;
}

}  // namespace

void StatsChannel::State::finish(QNetworkReply* reply) {
  Pending* pending = calls.take(reply);
  if (!pending) return;
  Reply out;
  if (pending->timedOut) {
    out.code = kDeadlineExceeded;
    out.message = QStringLiteral("Deadline Exceeded");
  } else if (pending->tooLarge) {
    out.code = kResourceExhausted;
    out.message = QStringLiteral("the response is larger than %1 bytes").arg(kMaxResponseBytes);
  } else if (closing) {
    out.code = kCancelled;
    out.message = QStringLiteral("the statistics channel was closed during the call");
  } else {
    out = readReply(reply);
  }
  // Maybe from inside the deadline's own timeout.
  pending->deadline->stop();
  pending->deadline->deleteLater();
  pending->promise.addResult(std::move(out));
  pending->promise.finish();
  delete pending;
  reply->deleteLater();
  if (calls.isEmpty() && !closing) idle.start();
}

StatsChannel::StatsChannel(std::unique_ptr<State> state) : _state(std::move(state)) {}

std::shared_ptr<StatsChannel> StatsChannel::open(const char* target, std::chrono::milliseconds idleTimeout) {
  // gRPC's target syntax for an address ("ipv4:" before it), or a bare host:port.
  QString address = QString::fromUtf8(target);
  if (address.startsWith(QLatin1String("ipv4:"))) address = address.mid(5);
  const QUrl base(QStringLiteral("http://") + address);
  if (!base.isValid() || base.host().isEmpty() || base.port() <= 0 || !base.path().isEmpty()) return nullptr;

  auto state = std::make_unique<State>();
  state->base = base;
  // The statistics service is on loopback; no proxy (the system's may be the core itself) carries it.
  state->manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  state->manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  state->manager.setCache(new NoCache);
  state->idle.setSingleShot(true);
  state->idle.setInterval(idleTimeout);
  State* raw = state.get();
  QObject::connect(&state->idle, &QTimer::timeout, &state->manager, [raw] { raw->manager.clearConnectionCache(); });
  return std::shared_ptr<StatsChannel>(new StatsChannel(std::move(state)));
}

StatsChannel::~StatsChannel() {
  _state->closing = true;
  _state->idle.stop();
  // Every call still ends, with CANCELLED (abort() finishes the reply at once).
  const QList<QNetworkReply*> replies = _state->calls.keys();
  for (QNetworkReply* reply : replies) reply->abort();
  for (QNetworkReply* reply : _state->calls.keys()) _state->finish(reply);
}

QFuture<StatsChannel::Reply> StatsChannel::call(const char* method, const QByteArray& request,
                                                std::chrono::milliseconds deadline) {
  State* state = _state.get();
  state->idle.stop();
  QUrl url = state->base;
  url.setPath(QString::fromLatin1(method));
  QNetworkRequest http(url);
  // Cleartext HTTP/2 from the first byte, as gRPC servers expect.
  http.setAttribute(QNetworkRequest::Http2DirectAttribute, true);
  http.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/grpc"));
  http.setRawHeader("te", "trailers");
  // gRPC's own compression is not offered; HTTP's would be decoded by Qt behind the framing's back.
  http.setRawHeader("accept-encoding", "identity");
  http.setRawHeader("grpc-timeout", QByteArray::number(qMax<qint64>(1, deadline.count())) + 'm');
  http.setRawHeader("user-agent", "vedovozi-stats");

  auto* pending = new State::Pending;
  QFuture<Reply> future = pending->promise.future();
  pending->promise.start();

  QNetworkReply* reply = state->manager.post(http, _grpcFrame(request));
  state->calls.insert(reply, pending);
  pending->deadline = new QTimer;
  pending->deadline->setSingleShot(true);
  pending->deadline->setTimerType(Qt::PreciseTimer);
  QObject::connect(pending->deadline, &QTimer::timeout, reply, [pending, reply] {
    pending->timedOut = true;
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [pending, reply](qint64 received, qint64) {
    if (received <= kMaxResponseBytes) return;
    pending->tooLarge = true;
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, &state->manager, [state, reply] { state->finish(reply); });
  pending->deadline->start(deadline);
  if (reply->isFinished()) state->finish(reply);
  return future;
}

}  // namespace vedovozi
