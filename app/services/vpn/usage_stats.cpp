#include "app/services/vpn/usage_stats.h"

#include "app/errors.h"
#include "app/services/vpn/vpn_private.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <qcoro/qcorofuture.h>

#include <cstdint>
#include <string_view>
#include <thread>

namespace vedovozi {

namespace {

constexpr std::string_view kApiCounterPrefix = "inbound>>>api>>>";

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  bool atEnd() const { return p >= end; }
  qsizetype left() const { return end - p; }

  // Protobuf varint; bits beyond bit 63 are dropped. False when the bytes end inside it.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; p < end; shift += 7) {
      const unsigned char b = *p++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

[[noreturn]] void malformed(const char* what) {
  throw AppException(
      QStringLiteral("Malformed statistics response: %1 runs past the end").arg(QLatin1String(what)));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One statistics call in flight.
struct StatsCall {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
  QPromise<grpc::Status> promise;
};

// Completions of every statistics call, on one thread of its own; the result reaches the event loop
// through the call's promise. (A completion queue rather than gRPC's callback interface: the latter
// can abort the process when the core dies during a call.)
struct StatsQueue {
  grpc::CompletionQueue queue;
  std::thread thread;
  StatsQueue() {
    thread = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (queue.Next(&tag, &ok)) {
        auto* call = static_cast<std::shared_ptr<StatsCall>*>(tag);
        (*call)->promise.addResult((*call)->status);
        (*call)->promise.finish();
        delete call;
      }
    });
    thread.detach();
  }
};

StatsQueue& statsQueue() {
  // Lives for the whole process: calls may still complete while it shuts down.
  static StatsQueue* queue = new StatsQueue;
  return *queue;
}

}  // namespace

QByteArray _queryStatsRequest() {
  return QByteArray("\x10\x01", 2);
}

QByteArray _peekStatsRequest() {
  return QByteArray();
}

std::pair<qint64, qint64> _parseStatsResponse(QByteArrayView bytes) {
  uint64_t up = 0;
  uint64_t down = 0;
  Reader top{reinterpret_cast<const unsigned char*>(bytes.data()),
             reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
  while (!top.atEnd()) {
    uint64_t tag = 0;
    if (!top.varint(tag)) break;
    const uint64_t field = tag >> 3;
    const unsigned wire = static_cast<unsigned>(tag & 7);
    if (wire == 0) {
      uint64_t ignored;
      if (!top.varint(ignored)) break;
      continue;
    }
    if (wire != 2) break;
    uint64_t len = 0;
    if (!top.varint(len)) {
      if (field == 1) malformed("a counter");
      break;
    }
    if (len > static_cast<uint64_t>(top.left())) {
      if (field == 1) malformed("a counter");
      break;  // a skipped field running past the end ends the parse
    }
    Reader stat{top.p, top.p + len};
    top.p += len;
    if (field != 1) continue;

    std::string_view name;
    uint64_t value = 0;
    while (!stat.atEnd()) {
      uint64_t t = 0;
      if (!stat.varint(t)) break;
      const uint64_t f = t >> 3;
      const unsigned w = static_cast<unsigned>(t & 7);
      if (w == 0) {
        uint64_t v = 0;
        if (!stat.varint(v)) break;
        if (f == 2) value = v;
      } else if (w == 2) {
        uint64_t l = 0;
        const bool ok = stat.varint(l);
        if (!ok || l > static_cast<uint64_t>(stat.left())) {
          if (f == 1) malformed("a counter name");
          break;
        }
        if (f == 1) name = std::string_view(reinterpret_cast<const char*>(stat.p), static_cast<size_t>(l));
        stat.p += l;
      } else {
        break;
      }
    }
    // The api inbound carries only the client's own statistics calls, never the user's traffic.
    if (name.substr(0, kApiCounterPrefix.size()) == kApiCounterPrefix) continue;
    if (endsWith(name, "uplink")) {
      up += value;
    } else if (endsWith(name, "downlink")) {
      down += value;
    }
  }
  return {static_cast<qint64>(up), static_cast<qint64>(down)};
}

std::shared_ptr<grpc::Channel> VpnService::_createStatsChannel() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 60 * 1000);
  // The statistics service is on loopback; a proxy from the environment must never carry it.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(kStatsTarget, grpc::InsecureChannelCredentials(), args);
}

QCoro::Task<std::pair<qint64, qint64>> VpnService::_callQueryStats(bool reset) {
  std::shared_ptr<grpc::Channel> channel = _statsChannel;
  if (!channel) co_return std::pair<qint64, qint64>{0, 0};

  QPointer<VpnService> self(this);
  auto guard = co_await _d->statsLock.acquire();
  if (!self) throw AppException(QStringLiteral("The VPN service is gone."));
  // The channel may have been closed while this call waited for its turn.
  channel = _statsChannel;
  if (!channel) co_return std::pair<qint64, qint64>{0, 0};

  auto call = std::make_shared<StatsCall>();
  const QByteArray bytes = reset ? _queryStatsRequest() : _peekStatsRequest();
  grpc::Slice slice(bytes.constData(), static_cast<size_t>(bytes.size()));
  call->request = grpc::ByteBuffer(&slice, 1);
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  QFuture<grpc::Status> future = call->promise.future();
  call->promise.start();
  grpc::GenericStub stub(channel);
  call->reader = stub.PrepareUnaryCall(&call->context, kQueryStatsMethod, call->request, &statsQueue().queue);
  call->reader->StartCall();
  // The queue's thread owns this reference until the call has completed.
  call->reader->Finish(&call->response, &call->status, new std::shared_ptr<StatsCall>(call));
  const grpc::Status status = co_await future;
  if (!status.ok()) {
    throw AppException(QStringLiteral("QueryStats failed (%1): %2")
                           .arg(static_cast<int>(status.error_code()))
                           .arg(QString::fromStdString(status.error_message())));
  }
  std::vector<grpc::Slice> slices;
  QByteArray raw;
  if (call->response.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices)
      raw.append(reinterpret_cast<const char*>(s.begin()), static_cast<qsizetype>(s.size()));
  }
  co_return _parseStatsResponse(raw);
}

QCoro::Task<std::pair<qint64, qint64>> VpnService::_queryStats() {
  co_return co_await _callQueryStats(true);
}

QCoro::Task<void> VpnService::_flushUsage() {
  QPointer<VpnService> self(this);
  const quint64 id = _d->connection;
  if (_status.phase == VpnPhase::connected) {
    try {
      const auto [up, down] = co_await _queryStats();
      if (!self) co_return;
      _pendingUp += up;
      _pendingDown += down;
      _connUp += up;
      _connDown += down;
      // Totals of a connection that has ended meanwhile are not shown on a later status.
      if (_d->connection == id && _status.phase == VpnPhase::connected) {
        _update(_statusFrom(_connUp, _connDown));
      }
    } catch (...) {
    }
    if (!self) co_return;
  }
  co_await _doReport();
}

QCoro::Task<void> VpnService::_doReport() {
  const qint64 a = _pendingUp;
  const qint64 b = _pendingDown;
  if (a <= 0 && b <= 0) co_return;
  _pendingUp = 0;
  _pendingDown = 0;
  QPointer<VpnService> self(this);
  std::shared_ptr<VpnBackend> backend = _options.backend;
  bool failed = false;
  try {
    co_await backend->reportUsage(a, b);
  } catch (...) {
    failed = true;
  }
  if (!failed || !self) co_return;
  _pendingUp += a;
  _pendingDown += b;
  VpnLog::warn(QStringLiteral("usage: report failed — ") + VpnStatus::humanBytes(a + b) +
               QStringLiteral(" re-queued"));
}

// ---- Live values: the connection clock, the speeds and the running totals, once a second. ----

void VpnService::_startLiveTicker() {
  _stopLiveTicker();
  _d->connectedAtMs = _now();
  _d->liveAtMs = _d->connectedAtMs;
  _d->liveUp = 0;
  _d->liveDown = 0;
  _d->liveBusy = false;
  const quint64 id = _d->connection;
  _d->liveTimer = new QTimer(this);
  _d->liveTimer->setInterval(_options.liveInterval);
  QObject::connect(_d->liveTimer, &QTimer::timeout, this, [this, id] {
    // A tick that finds the statistics busy (a resetting read, or the previous tick) is skipped.
    if (_d->liveBusy || _d->statsLock.busy()) return;
    _liveTick(id);
  });
  _d->liveTimer->start();
}

void VpnService::_stopLiveTicker() {
  delete _d->liveTimer;
  _d->liveTimer = nullptr;
}

QCoro::Task<void> VpnService::_liveTick(quint64 connection) {
  QPointer<VpnService> self(this);
  _d->liveBusy = true;
  std::optional<std::pair<qint64, qint64>> counted;
  try {
    // Not reset: what the core counted since the last resetting read of _flushUsage.
    counted = co_await _callQueryStats(false);
  } catch (...) {
  }
  if (!self) co_return;
  _d->liveBusy = false;
  if (_d->connection != connection || _status.phase != VpnPhase::connected) co_return;

  const qint64 now = _now();
  VpnStatus s = _status;
  s.elapsed = VpnStatus::formatElapsed((now - _d->connectedAtMs) / 1000);
  if (counted) {
    // Everything counted in this connection: the reported part plus the part still in the core.
    const qint64 totalUp = _connUp + counted->first;
    const qint64 totalDown = _connDown + counted->second;
    const qint64 dt = std::max<qint64>(1, now - _d->liveAtMs);
    const qint64 deltaUp = std::max<qint64>(0, totalUp - _d->liveUp);
    const qint64 deltaDown = std::max<qint64>(0, totalDown - _d->liveDown);
    s.upSpeed = deltaUp * 1000 / dt;
    s.downSpeed = deltaDown * 1000 / dt;
    s.upTotal = std::max(totalUp, _d->liveUp);
    s.downTotal = std::max(totalDown, _d->liveDown);
    _d->liveUp = s.upTotal;
    _d->liveDown = s.downTotal;
    _d->liveAtMs = now;
  }
  _update(s);
}

}  // namespace vedovozi
