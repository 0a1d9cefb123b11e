#include "app/services/api_service.h"

#include "app/errors.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/vpn_log.h"

#include <vedovozi_build_config.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

#include <coroutine>
#include <memory>

namespace vedovozi {

namespace {

// Every element of the array `key` as a record; one malformed element fails the whole list.
template <typename Record>
QList<Record> recordList(const Json& reply, const char* key) {
  QList<Record> result;
  for (const Json& item : json::requireArray(reply, key)) result.append(Record::fromJson(item));
  return result;
}

// Appends the members of `extra` after those of `base`, keeping both orders.
Json withFields(Json base, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

// The reply failed below HTTP (no status line, connection lost, refused...), as opposed to an HTTP
// error status, which Qt also reports through error() and which still carries a body to read.
bool isTransportFailure(const QNetworkReply& reply) {
  if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return true;
  const auto e = reply.error();
  if (e == QNetworkReply::NoError) return false;
  if (e == QNetworkReply::ProxyAuthenticationRequiredError) return false;  // a plain HTTP 407
  if (e < QNetworkReply::ProxyConnectionRefusedError) return true;         // connection-level failures
  if (e < QNetworkReply::ContentAccessDenied) return true;                 // proxy failures
  return e == QNetworkReply::ProtocolUnknownError || e == QNetworkReply::ProtocolFailure;
}

Json parseObject(const QString& bodyText) {
  // The parser would skip a byte order mark, which is not JSON text (the opened payload refuses it too).
  if (bodyText.startsWith(QChar(0xFEFF)))
    throw NetworkError(QStringLiteral("The reply is not valid JSON: it starts with a byte order mark"));
  Json value;
  try {
    const QByteArray utf8 = bodyText.toUtf8();
    value = Json::parse(utf8.constBegin(), utf8.constEnd());
  } catch (const Json::parse_error& e) {
    throw NetworkError(QStringLiteral("The reply is not valid JSON: ") + QString::fromUtf8(e.what()));
  }
  if (!value.is_object()) throw NetworkError(QStringLiteral("The reply is not a JSON object"));
  return value;
}

// A refusal by the backend, plain or sealed: "message" (or "Request failed") and the HTTP status.
ApiException refusal(const Json& error, int status) {
  json::optString(error, "error");  // a short code; only its type is checked
  return ApiException(json::optString(error, "message").value_or(QStringLiteral("Request failed")), status);
}

bool okIsFalse(const Json& object) {
  auto it = object.find("ok");
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// Waits for a reply to finish, or to be destroyed unfinished: the application object takes the HTTP
// client and its replies with it when it goes away, and a wait on "finished" alone would then never
// end, leaving the whole chain of waiting calls suspended for good.
class ReplyDone {
 public:
  explicit ReplyDone(QNetworkReply* reply) : _reply(reply) {}
  bool await_ready() const noexcept { return _reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    // Whichever comes first resumes; the other connection goes with the reply.
    auto resumed = std::make_shared<bool>(false);
    auto resume = [waiting, resumed] {
      if (*resumed) return;
      *resumed = true;
      waiting.resume();
    };
    QObject::connect(_reply, &QNetworkReply::finished, _reply, resume);
    QObject::connect(_reply, &QObject::destroyed, resume);
  }
  void await_resume() const noexcept {}

 private:
  QNetworkReply* _reply;
};

// Runs a started session write to its end without anyone waiting for it. The copy of the store
// pointer keeps the store alive until the disk writes are done.
QCoro::Task<void> saveInBackground(std::shared_ptr<SessionStore> session, QString token, QString email,
                                   std::optional<QString> expiresAt) {
  try {
    co_await session->save(std::move(token), std::move(email), std::move(expiresAt));
  } catch (const std::exception& e) {
    VpnLog::error(QStringLiteral("session: saving the sign-in failed"), e);
  }
}

}  // namespace

struct ApiService::Impl {
  std::shared_ptr<DedavCrypto> crypto;
  std::shared_ptr<SessionStore> session;
  // One HTTP client for every call, made on first use and owned by the application object: the
  // process-wide service outlives it, and a network manager must not outlive the event loop's owner.
  QPointer<QNetworkAccessManager> http;

  ~Impl() { delete http.data(); }

  QNetworkAccessManager& client() {
    if (!http) {
      // Without the application object no reply would ever finish: fail the call instead of
      // leaving it waiting (a tear-down step may still call in after the object is gone).
      QCoreApplication* app = QCoreApplication::instance();
      if (!app) throw NetworkError(QStringLiteral("No HTTP client: the application object is gone"));
      http = new QNetworkAccessManager(app);
      // Always direct: while connected the system proxy is our own core, and registration, usage
      // reports and /me must not depend on the node being alive.
      http->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
    return *http;
  }
};

ApiService& ApiService::instance() {
  // The envelope component is itself a process-wide instance; the service only borrows it.
  static ApiService service(std::shared_ptr<DedavCrypto>(&DedavCrypto::instance(), [](DedavCrypto*) {}),
                            std::make_shared<SessionStore>());
  return service;
}

ApiService::ApiService(std::shared_ptr<DedavCrypto> crypto, std::shared_ptr<SessionStore> session)
    : _d(std::make_unique<Impl>()) {
  _d->crypto = std::move(crypto);
  _d->session = std::move(session);
}

ApiService::~ApiService() = default;

SessionStore& ApiService::session() const {
  return *_d->session;
}
DedavCrypto& ApiService::crypto() const {
  return *_d->crypto;
}

QCoro::Task<void> ApiService::init() {
  _d->crypto->init();
  co_await _d->session->load();
}

QString ApiService::apiBase() const {
  const auto& url = _d->session->serverUrl;
  if (url && !url->isEmpty()) return *url;
  return QString::fromUtf8(build::kDevApiBase);
}

QCoro::Task<void> ApiService::setServerUrl(QString url) {
  co_await _d->session->setServerUrl(std::move(url));
}

Json ApiService::_deviceFields() const {
  Json f = Json::object();
  f["device_id"] = DeviceIdentity::id().value_or(QStringLiteral("dedav-unknown")).toStdString();
  f["device_name"] = DeviceIdentity::name().value_or(QStringLiteral("windows")).toStdString();
  f["platform"] = "windows";
  return f;
}

QString ApiService::_decodeBody(const QByteArray& body, const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  const QByteArray mediaType = parts.value(0).trimmed().toLower();
  std::optional<QByteArray> charset;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray param = parts[i].trimmed();
    const qsizetype eq = param.indexOf('=');
    if (eq < 0 || param.left(eq).trimmed().toLower() != "charset") continue;
    QByteArray value = param.mid(eq + 1).trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
      value = value.mid(1, value.size() - 2);
    charset = value;
  }

  // Built in place: a moved ICU-backed decoder no longer reports invalid bytes. A byte order mark
  // is kept as a character: the plain-error test looks at the text's very first character.
  constexpr auto flags = QStringDecoder::Flag::ConvertInitialBom;
  std::optional<QStringDecoder> decoder;
  if (!charset) {
    if (mediaType == "application/json") decoder.emplace(QStringDecoder::Utf8, flags);
  } else {
    const QByteArray name = charset->toLower();
    // "locale" and "system" are Qt's names for the machine's own encoding, not charsets a server names.
    if (!name.isEmpty() && name != "locale" && name != "system") {
      decoder.emplace(charset->constData(), flags);
      if (!decoder->isValid()) decoder.reset();
    }
  }
  if (!decoder) decoder.emplace(QStringDecoder::Latin1, flags);

  QString result = decoder->decode(body);
  if (decoder->hasError())
    throw NetworkError(
        QStringLiteral("The reply is not valid %1 text").arg(QString::fromLatin1(decoder->name())));
  return result;
}

QCoro::Task<ApiService::HttpReply> ApiService::_post(QString path, Json payload,
                                                     std::optional<QString> token) {
  QNetworkAccessManager& http = _d->client();
  const std::string body = compactJson(_d->crypto->seal(payload));
  const QString bodyText = QString::fromStdString(body);
  const DedavCrypto::HeaderList headers = _d->crypto->headers(bodyText, token);

  QNetworkRequest request(QUrl(apiBase() + QStringLiteral("/api/v1") + path));
  // A sealed POST is never replayed to another address: the token must not follow a redirect.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : headers) {
    QByteArray v = value.toUtf8();
    if (name.compare(QLatin1String("Content-Type"), Qt::CaseInsensitive) == 0 && !v.contains("charset"))
      v += "; charset=utf-8";
    request.setRawHeader(name.toUtf8(), v);
  }

  QPointer<QNetworkReply> pending =
      http.post(request, QByteArray(body.data(), static_cast<qsizetype>(body.size())));
  co_await ReplyDone(pending.data());
  if (!pending)
    throw NetworkError(QStringLiteral("The request was cancelled: the application is closing"));
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(pending.data(),
                                                                 [](QNetworkReply* r) { r->deleteLater(); });

  if (isTransportFailure(*reply)) throw NetworkError(reply->errorString());
  HttpReply out;
  out.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.contentType = reply->rawHeader("Content-Type");
  out.body = reply->readAll();
  co_return out;
}

QCoro::Task<Json> ApiService::_call(QString path, Json payload) {
  const HttpReply reply = co_await _post(std::move(path), std::move(payload), _d->session->token);
  const QString bodyText = _decodeBody(reply.body, reply.contentType);

  // Protocol refusals come as plain error objects; anything that names "iv" is an envelope.
  if (bodyText.startsWith(QLatin1Char('{')) && !bodyText.contains(QLatin1String("\"iv\""))) {
    const Json plain = parseObject(bodyText);
    if (okIsFalse(plain)) throw refusal(plain, reply.statusCode);
  }

  const Json result = _d->crypto->open(parseObject(bodyText));
  if (okIsFalse(result) || reply.statusCode >= 400) throw refusal(result, reply.statusCode);
  co_return result;
}

QCoro::Task<void> ApiService::handshake() {
  co_await _call(QStringLiteral("/handshake"), Json::object());
}

LoginResult ApiService::_finishAuth(const Json& reply, const QString& email) {
  const QString token = json::requireString(reply, "token");
  const std::optional<QString> expiresAt = json::optString(reply, "expires_at");
  // The in-memory session is set before save() first waits; the disk writes finish on their own.
  saveInBackground(_d->session, token, email.trimmed(), expiresAt);

  LoginResult result;
  result.token = token;
  result.expiresAt = expiresAt.value_or(QString());
  result.user = UserProfile::fromJson(json::requireObject(reply, "user"));
  if (auto sub = json::optObject(reply, "subscription"))
    result.subscription = SubscriptionInfo::fromJson(*sub);
  return result;
}

// ---- Account and authentication ----

QCoro::Task<LoginResult> ApiService::login(QString email, QString password) {
  Json payload = Json::object();
  payload["email"] = email.trimmed().toStdString();
  payload["password"] = password.toStdString();
  const Json reply =
      co_await _call(QStringLiteral("/auth/login"), withFields(std::move(payload), _deviceFields()));
  co_return _finishAuth(reply, email);
}

QCoro::Task<RegisterStartResult> ApiService::registerStart(QString email) {
  Json payload = Json::object();
  payload["email"] = email.trimmed().toStdString();
  const Json reply = co_await _call(QStringLiteral("/auth/register/start"), std::move(payload));
  RegisterStartResult result;
  result.email = json::requireString(reply, "email");
  result.expiresInMin = json::intOr(reply, "expires_in", 10);
  result.sent = json::boolOr(reply, "sent", true);
  co_return result;
}

QCoro::Task<QString> ApiService::registerVerify(QString email, QString code) {
  Json payload = Json::object();
  payload["email"] = email.trimmed().toStdString();
  payload["code"] = code.toStdString();
  const Json reply = co_await _call(QStringLiteral("/auth/register/verify"), std::move(payload));
  co_return json::requireString(reply, "reg_token");
}

QCoro::Task<LoginResult> ApiService::registerComplete(QString regToken, QString email, QString fullName,
                                                      QString password) {
  Json payload = Json::object();
  payload["reg_token"] = regToken.toStdString();
  payload["email"] = email.trimmed().toStdString();
  payload["full_name"] = fullName.trimmed().toStdString();
  payload["password"] = password.toStdString();
  const Json reply = co_await _call(QStringLiteral("/auth/register/complete"),
                                    withFields(std::move(payload), _deviceFields()));
  co_return _finishAuth(reply, email);
}

QCoro::Task<void> ApiService::forgot(QString email) {
  Json payload = Json::object();
  payload["email"] = email.trimmed().toStdString();
  co_await _call(QStringLiteral("/auth/forgot"), std::move(payload));
}

QCoro::Task<MeResult> ApiService::me() {
  const Json reply = co_await _call(QStringLiteral("/me"), Json::object());
  MeResult result;
  result.user = UserProfile::fromJson(json::requireObject(reply, "user"));
  if (auto sub = json::optObject(reply, "subscription")) result.sub = SubscriptionInfo::fromJson(*sub);
  if (auto pending = json::optObject(reply, "pending_subscription"))
    result.pending = SubscriptionInfo::fromJson(*pending);
  result.devicesUsed = json::intOr(reply, "devices_used", 0);
  result.stripeEnabled = json::boolOr(reply, "stripe_enabled", false);
  result.dataUsage = json::optObject(reply, "data_usage").value_or(Json::object());
  co_return result;
}

QCoro::Task<QList<DeviceModel>> ApiService::devices() {
  const Json reply = co_await _call(QStringLiteral("/devices/list"), Json::object());
  co_return recordList<DeviceModel>(reply, "devices");
}

QCoro::Task<void> ApiService::revokeDevice(DeviceModel device) {
  Json payload = Json::object();
  payload["device_id"] = device.deviceId.toStdString();
  co_await _call(QStringLiteral("/devices/revoke"), std::move(payload));
}

QCoro::Task<void> ApiService::logout() {
  // A sign-out of the user's own: the login screen of this run no longer signs in by itself.
  _d->session->signedOutThisRun = true;
  std::exception_ptr failure;
  try {
    co_await _call(QStringLiteral("/auth/logout"), Json::object());
  } catch (const ApiException& e) {
    // 401: the session had already ended on the server, which is what signing out wants.
    if (e.statusCode() != 401) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Signed out locally whatever the backend said.
  try {
    co_await _d->session->clear();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Catalogue, commerce and usage ----

QCoro::Task<QList<ServerModel>> ApiService::servers() {
  const Json reply = co_await _call(QStringLiteral("/servers"), _deviceFields());
  co_return recordList<ServerModel>(reply, "servers");
}

QCoro::Task<QList<VpnNode>> ApiService::serverNodes(ServerModel server) {
  Json payload = Json::object();
  payload["server_id"] = server.id.toStdString();
  const Json reply =
      co_await _call(QStringLiteral("/servers/nodes"), withFields(std::move(payload), _deviceFields()));
  co_return recordList<VpnNode>(reply, "nodes");
}

QCoro::Task<ConfigResult> ApiService::serverConfig(ServerModel server) {
  Json payload = Json::object();
  payload["server_id"] = server.id.toStdString();
  const Json reply =
      co_await _call(QStringLiteral("/servers/config"), withFields(std::move(payload), _deviceFields()));
  ConfigResult result;
  if (json::stringOr(reply, "type", QStringLiteral("wireguard")) == QLatin1String("subscription")) {
    result.speedMbps = json::optInt(reply, "speed_mbps");
    json::optString(reply, "plan");
    result.filename = QStringLiteral("VedovOZI_") + server.name;
  } else {
    result.config = json::requireString(reply, "config");
    result.filename = json::stringOr(reply, "filename", QStringLiteral("VedovOZI.conf"));
    result.speedMbps = json::optInt(reply, "speed_mbps");
    json::optString(reply, "plan");
  }
  result.server = std::move(server);
  co_return result;
}

QCoro::Task<QList<PlanModel>> ApiService::plans() {
  const Json reply = co_await _call(QStringLiteral("/plans"), Json::object());
  co_return recordList<PlanModel>(reply, "plans");
}

QCoro::Task<SubscriptionInfo> ApiService::subscribe(QString planId, QString period) {
  Json payload = Json::object();
  payload["plan_id"] = planId.toStdString();
  payload["period"] = period.toStdString();
  const Json reply = co_await _call(QStringLiteral("/subscription/subscribe"), std::move(payload));
  co_return SubscriptionInfo::fromJson(json::requireObject(reply, "subscription"));
}

QCoro::Task<CheckoutResult> ApiService::checkout(QString subscriptionId) {
  Json payload = Json::object();
  payload["subscription_id"] = subscriptionId.toStdString();
  const Json reply = co_await _call(QStringLiteral("/subscription/checkout"), std::move(payload));
  CheckoutResult result;
  result.url = json::requireString(reply, "checkout_url");
  result.paymentId = json::requireString(reply, "payment_id");
  result.amount = json::requireNumber(reply, "amount");
  result.currency = json::stringOr(reply, "currency", QStringLiteral("EUR"));
  co_return result;
}

QCoro::Task<void> ApiService::registerDevice() {
  co_await _call(QStringLiteral("/devices/register"), _deviceFields());
}

QCoro::Task<void> ApiService::reportUsage(qint64 up, qint64 down) {
  if (up <= 0 && down <= 0) co_return;
  Json payload = Json::object();
  payload["bytes_up"] = up;
  payload["bytes_down"] = down;
  co_await _call(QStringLiteral("/usage/report"), withFields(std::move(payload), _deviceFields()));
}

}  // namespace vedovozi
