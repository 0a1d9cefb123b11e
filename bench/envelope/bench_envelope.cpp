// What the envelope costs: seal + open + signed headers of a 1 KB payload on their own, and a sealed
// "/me" round trip to the in-process reference backend next to a plain POST of the same size to a
// trivial loopback echo server, both through the client's HTTP stack. Run by hand:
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

QCoro::Task<QByteArray> plainPost(QNetworkAccessManager& http, QUrl url, QByteArray body) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
  QNetworkReply* reply = http.post(request, body);
  co_await reply;
  const QByteArray out = reply->readAll();
  reply->deleteLater();
  co_return out;
}

// Both round trips in each iteration, timed separately, so the ratio comes from one run.
void BM_SealedMeVersusPlainPost(benchmark::State& state) {
  // One client key sends every request of a run, beyond one real client's share of the replay cache.
  test::BackendFixture backend(test::BackendOptions{.tune = [](backend::ServerOptions& o) {
    o.replay.perClientKey = o.replay.perAddress = o.replay.perBlock = o.replay.maxEntries;
  }});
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
  const std::size_t sealedSize = backend.lastRequestBody("/me").size();

  httplib::Server echo;
  echo.set_tcp_nodelay(true);  // as the backend does, so neither side waits on delayed ACKs
  echo.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  const int port = echo.bind_to_any_port("127.0.0.1");
  std::thread echoThread([&] { echo.listen_after_bind(); });
  QNetworkAccessManager http;
  const QUrl echoUrl(QStringLiteral("http://127.0.0.1:%1/echo").arg(port));
  const QByteArray plainBody(static_cast<qsizetype>(sealedSize), 'x');
  run(plainPost(http, echoUrl, plainBody));

  using Clock = std::chrono::steady_clock;
  Clock::duration sealed{}, plain{}, handshake{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(run(api.me()));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(run(plainPost(http, echoUrl, plainBody)));
    auto t2 = Clock::now();
    // The cheapest sealed call: the same envelope work with next to no backend work behind it.
    run(api.handshake());
    auto t3 = Clock::now();
    sealed += t1 - t0;
    plain += t2 - t1;
    handshake += t3 - t2;
  }
  echo.stop();
  echoThread.join();

  const double n = static_cast<double>(state.iterations());
  const double sealedUs = std::chrono::duration<double, std::micro>(sealed).count() / n;
  const double plainUs = std::chrono::duration<double, std::micro>(plain).count() / n;
  state.counters["request_bytes"] = static_cast<double>(sealedSize);
  state.counters["sealed_me_us"] = sealedUs;
  state.counters["plain_post_us"] = plainUs;
  state.counters["sealed_handshake_us"] = std::chrono::duration<double, std::micro>(handshake).count() / n;
  state.counters["ratio"] = sealedUs / plainUs;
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
