// What the envelope costs: seal + open + signed headers of a 1 KB payload on their own, and the
// sealed "/me" and "/handshake" round trips to the in-process reference backend, each next to a
// plain POST to a trivial loopback server that carries the same bytes each way (the request's size
// up, the sealed reply's size down), all through the client's HTTP stack, over kept-alive
// connections on both sides. The plain reply is not compressed, as the sealed one is not: the HTTP
// library would gzip a bare "application/json" for a client that accepts it, so the reference
// names the charset too. Run by hand:
//   bench_envelope --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/session.h"
#include "backend/server.h"
#include "tests/support/backend_fixture.h"
#include "wire/crypto.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <qcoro/qcoronetworkreply.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vedovozi {
namespace {

Json payloadOfAbout(std::size_t bytes) {
  Json j = Json::object();
  j["device_id"] = "0123456789abcdef";
  j["device_name"] = "DESKTOP-BENCH";
  j["platform"] = "windows";
  const std::size_t fixed = compactJson(j).size() + std::string(R"(,"pad":"")").size();
  j["pad"] = std::string(bytes > fixed ? bytes - fixed : 0, 'x');
  return j;
}

void BM_SealOpenHeaders1KB(benchmark::State& state) {
  const auto server = wire::x25519Generate();
  DedavCrypto crypto(QString::fromStdString(wire::base64Encode(server.publicKey)));
  crypto.init();
  const Json payload = payloadOfAbout(1024);
  const QString token = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef");
  for (auto _ : state) {
    const Json envelope = crypto.seal(payload);
    const QString body = QString::fromStdString(compactJson(envelope));
    benchmark::DoNotOptimize(crypto.headers(body, token));
    benchmark::DoNotOptimize(crypto.open(envelope));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(compactJson(payload).size()));
}
BENCHMARK(BM_SealOpenHeaders1KB);

template <typename T>
T run(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// The sealed reply's size on `apiPath`: a request sealed afresh, answered by the backend in-process.
std::size_t sealedReplySize(test::BackendFixture& backend, const std::string& apiPath,
                            const std::optional<QString>& token) {
  DedavCrypto crypto(QString::fromStdString(backend.serverPublicKeyB64()));
  crypto.init();
  const std::string body = compactJson(crypto.seal(Json::object()));
  std::multimap<std::string, std::string> headers{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : crypto.headers(QString::fromStdString(body), token))
    headers.emplace(name.toStdString(), value.toStdString());
  const auto [status, reply] = backend.server().handleApiDirect("/api/v1" + apiPath, headers, body);
  if (status != 200)
    throw std::runtime_error("bench_envelope: " + apiPath + " answered " + std::to_string(status));
  return reply.size();
}

// `body` up, `replyBytes` bytes down.
QCoro::Task<QByteArray> plainPost(QNetworkAccessManager& http, QUrl url, QByteArray body,
                                  qsizetype replyBytes) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
  request.setRawHeader(QByteArrayLiteral("X-Reply-Bytes"), QByteArray::number(replyBytes));
  QNetworkReply* reply = http.post(request, body);
  co_await reply;
  const QByteArray out = reply->readAll();
  if (out.size() != replyBytes || reply->rawHeader(QByteArrayLiteral("Content-Encoding")).size() > 0)
    throw std::runtime_error("bench_envelope: the plain reply is not the size it should be, or compressed");
  reply->deleteLater();
  co_return out;
}

// The four round trips in each iteration, timed separately, so each ratio comes from one run.
void BM_SealedMeVersusPlainPost(benchmark::State& state) {
  // Kept-alive connections, as in production and as the reference's (the fixture turns them off
  // only so that its destructor never waits for an idle client). One client key sends every
  // request of a run, beyond one real client's share of the replay cache.
  test::BackendOptions options;
  options.tune = [](backend::ServerOptions& o) {
    o.keepAlive = true;
    o.replay.perClientKey = o.replay.perAddress = o.replay.perBlock = o.replay.maxEntries;
  };
  test::BackendFixture backend(options);
  backend.createUser("bench@example.com", "bench-password", "Bench");
  QTemporaryDir dir;
  auto session =
      std::make_shared<SessionStore>(Preferences::openFile(dir.path() + QStringLiteral("/prefs.ini")),
                                     std::make_shared<KeyFileDataProtection>(dir.path() + "/key"));
  ApiService api(std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())),
                 session);
  run(api.init());
  run(api.setServerUrl(QString::fromStdString(backend.baseUrl())));
  run(api.login(QStringLiteral("bench@example.com"), QStringLiteral("bench-password")));
  run(api.me());
  run(api.handshake());
  struct Sizes {
    qsizetype request;
    qsizetype reply;
  };
  const std::optional<QString> token = session->token;
  const Sizes me{static_cast<qsizetype>(backend.lastRequestBody("/me").size()),
                 static_cast<qsizetype>(sealedReplySize(backend, "/me", token))};
  const Sizes handshakeSizes{static_cast<qsizetype>(backend.lastRequestBody("/handshake").size()),
                             static_cast<qsizetype>(sealedReplySize(backend, "/handshake", std::nullopt))};

  httplib::Server plainServer;
  plainServer.set_tcp_nodelay(true);  // as the backend does, so neither side waits on delayed ACKs
  plainServer.Post("/plain", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t bytes = std::stoul(req.get_header_value("X-Reply-Bytes"));
    res.set_content(std::string(bytes, 'x'), "application/json; charset=utf-8");
  });
  const int port = plainServer.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { plainServer.listen_after_bind(); });
  QNetworkAccessManager http;
  const QUrl plainUrl(QStringLiteral("http://127.0.0.1:%1/plain").arg(port));
  const QByteArray meBody(me.request, 'x');
  const QByteArray handshakeBody(handshakeSizes.request, 'x');
  run(plainPost(http, plainUrl, meBody, me.reply));

  using Clock = std::chrono::steady_clock;
  Clock::duration sealed{}, plain{}, handshake{}, plainHandshake{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(run(api.me()));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(run(plainPost(http, plainUrl, meBody, me.reply)));
    auto t2 = Clock::now();
    // The cheapest sealed call: the same envelope work with next to no backend work behind it.
    run(api.handshake());
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(run(plainPost(http, plainUrl, handshakeBody, handshakeSizes.reply)));
    auto t4 = Clock::now();
    sealed += t1 - t0;
    plain += t2 - t1;
    handshake += t3 - t2;
    plainHandshake += t4 - t3;
  }
  plainServer.stop();
  serverThread.join();

  const double n = static_cast<double>(state.iterations());
  auto us = [n](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["request_bytes"] = static_cast<double>(me.request);
  state.counters["reply_bytes"] = static_cast<double>(me.reply);
  state.counters["sealed_me_us"] = us(sealed);
  state.counters["plain_post_us"] = us(plain);
  state.counters["ratio"] = us(sealed) / us(plain);
  state.counters["added_us"] = us(sealed) - us(plain);
  state.counters["handshake_request_bytes"] = static_cast<double>(handshakeSizes.request);
  state.counters["handshake_reply_bytes"] = static_cast<double>(handshakeSizes.reply);
  state.counters["sealed_handshake_us"] = us(handshake);
  state.counters["plain_handshake_post_us"] = us(plainHandshake);
  state.counters["handshake_ratio"] = us(handshake) / us(plainHandshake);
  state.counters["handshake_added_us"] = us(handshake) - us(plainHandshake);
}
BENCHMARK(BM_SealedMeVersusPlainPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vedovozi

int main(int argc, char** argv) {
  // Loopback only: no proxy of the machine may take part.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    qunsetenv(name);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
