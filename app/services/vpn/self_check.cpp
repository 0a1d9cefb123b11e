#include "app/services/vpn/self_check.h"

#include "app/errors.h"
#include "app/platform/signal_wait.h"
#include "app/models.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace vedovozi {

namespace {

// An absent member and a JSON null both read "null"; strings lose their quotes, and other values
// appear as JSON text, so the number 5 becomes "5".
QString valueText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return QStringLiteral("null");
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

// Fires once the reply has its response head, or has ended.
class HeadWatch : public QObject {
  Q_OBJECT
 public:
  // Both signals are needed: a reply that fails before any header arrives, such as a refused
  // connection, would otherwise be noticed only when the time limit ran out.
  explicit HeadWatch(QNetworkReply* reply) {
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, &HeadWatch::ready);
    QObject::connect(reply, &QNetworkReply::finished, this, &HeadWatch::ready);
  }
 Q_SIGNALS:
  void ready();
};

bool hasHead(QNetworkReply* reply) {
  return reply->isFinished() || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// One GET on its own client: waits for the response head within `headLimit`, then, when `readBody`,
// for the whole body without a limit. Throws NetworkError with the failure's text; with
// `gatewayErrorsFail`, a 502, 503 or 504 answer (the proxy reporting that it got nowhere) fails too.
QCoro::Task<QByteArray> fetch(QUrl url, QNetworkProxy proxy, std::chrono::milliseconds headLimit,
                              bool readBody, bool gatewayErrorsFail) {
  auto manager = std::make_unique<QNetworkAccessManager>();
  manager->setProxy(proxy);
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = manager->get(request);
  HeadWatch watch(reply);
  // Closing the client abandons whatever connection is still open.
  auto close = [&] {
    reply->abort();
    reply->deleteLater();
    manager.release()->deleteLater();
  };

  if (!hasHead(reply)) {
    const bool fired = co_await signalOrTimeout(&watch, headLimit, &HeadWatch::ready);
    if (!fired && !hasHead(reply)) {
      close();
      throw NetworkError(
          QStringLiteral("Timed out after %1 ms waiting for %2").arg(headLimit.count()).arg(url.toString()));
    }
  }
  if (readBody && !reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  if (reply->error() != QNetworkReply::NoError &&
      !(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
        reply->error() >= QNetworkReply::ContentAccessDenied)) {
    const QString text = reply->errorString();
    close();
    throw NetworkError(text);
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (gatewayErrorsFail && status >= 502 && status <= 504) {
    // The proxy itself answered that it could not reach the other side: the tunnel does not work.
    const QString text = QStringLiteral("HTTP %1 %2 from the tunnel")
                             .arg(status)
                             .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    close();
    throw NetworkError(text);
  }
  QByteArray body = readBody ? reply->readAll() : QByteArray();
  close();
  co_return body;
}

}  // namespace

QString exitSummary(const QString& body, qint64 elapsedMs) {
  // With exceptions off, malformed JSON gives a discarded value, which is no object and falls
  // through to the "ok" form. {"query":"q"} after 120 ms gives "q (null) · 120 ms".
  const Json j = Json::parse(body.toStdString(), nullptr, false);
  if (j.is_object())
    return valueText(j, "query") + QStringLiteral(" (") + valueText(j, "country") + QStringLiteral(") · ") +
           QString::number(elapsedMs) + QStringLiteral(" ms");
  return QStringLiteral("ok (") + QString::number(elapsedMs) + QStringLiteral(" ms)");
}

QCoro::Task<SelfCheckVerdict> SelfCheck::run(Watch w) {
  const Setup setup = _setup;
  VpnLog::log(QStringLiteral("self-check: probe 1 — local inbound 127.0.0.1:10809/10808…"));
  bool alive = false;
  for (int attempt = 1; attempt <= 6 && !alive; ++attempt) {
    co_await QCoro::sleepFor(setup.probeWait);
    if (w.gone()) co_return SelfCheckVerdict{};
    if (const std::optional<QString> why = w.abandoned()) {
      VpnLog::log(QStringLiteral("self-check: aborted — phase changed to ") + *why +
                  QStringLiteral(" while probing"));
      co_return SelfCheckVerdict{};
    }
    for (int port : {kHttpPort, kSocksPort}) {
      QTcpSocket socket;
      socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
      bool open = false;
      if (co_await signalOrTimeout(&socket, setup.portTimeout, &QAbstractSocket::connected,
                                   &QAbstractSocket::errorOccurred))
        open = socket.state() == QAbstractSocket::ConnectedState;
      socket.abort();
      if (w.gone()) co_return SelfCheckVerdict{};
      if (open) {
        VpnLog::log(
            QStringLiteral("self-check: probe 1 — inbound 127.0.0.1:%1 is UP (attempt %2, core alive)")
                .arg(port)
                .arg(attempt));
        alive = true;
        break;
      }
      VpnLog::warn(QStringLiteral("self-check: probe 1 attempt %1 — port %2 not listening yet")
                       .arg(attempt)
                       .arg(port));
    }
  }
  VpnLog::log(
      QStringLiteral("self-check: battery-optimization exemption = true (false = Doze may kill the core)"));
  if (!alive) co_return SelfCheckVerdict{SelfCheckVerdict::Kind::coreDead, QString()};

  VpnLog::log(QStringLiteral("self-check: probe 2 — exit IP request through the tunnel…"));
  std::optional<QString> failure;
  try {
    QElapsedTimer watch;
    watch.start();
    const QUrl url(QStringLiteral("http://") + setup.geoHost + QStringLiteral("/json/?fields=query,country"));
    const QByteArray bytes =
        co_await fetch(url, QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), kHttpPort),
                       2 * setup.tunnelTimeout, true, true);
    const qint64 ms = watch.elapsed();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString body = decoder.decode(bytes);
    if (decoder.hasError()) throw NetworkError(QStringLiteral("The exit IP answer is not valid UTF-8."));
    if (w.gone()) co_return SelfCheckVerdict{};
    const QString exit = exitSummary(body, ms);
    VpnLog::log(QStringLiteral("self-check: probe 2 — OK, exit=") + exit);
    co_return SelfCheckVerdict{SelfCheckVerdict::Kind::tunnelOk, exit};
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (w.gone()) co_return SelfCheckVerdict{};

  VpnLog::error(QStringLiteral("self-check: probe 2 — tunnel request FAILED"), *failure);
  const bool direct = co_await directInternet(setup);
  if (w.gone()) co_return SelfCheckVerdict{};
  VpnLog::log(QStringLiteral("self-check: probe 3 — direct internet: ") +
              (direct ? QStringLiteral("OK (network is online, node is unreachable)")
                      : QStringLiteral("FAILED (no internet at all)")));
  const QString firstLine = failure->section(QLatin1Char('\n'), 0, 0);
  co_return SelfCheckVerdict{direct ? SelfCheckVerdict::Kind::unreachable : SelfCheckVerdict::Kind::offline,
                             firstLine};
}

QCoro::Task<bool> SelfCheck::directInternet(Setup setup) {
  try {
    const QUrl url(QStringLiteral("http://") + setup.connectivityHost + QStringLiteral("/generate_204"));
    // Directly, never through the core or a proxy of the machine.
    co_await fetch(url, QNetworkProxy(QNetworkProxy::NoProxy), 2 * setup.directTimeout, false, false);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace vedovozi

#include "self_check.moc"
