#include "backend/server.h"

#include <httplib.h>

#include <iostream>

#include "backend/keys.h"
#include "backend/protocol.h"
#include "backend/updates.h"
#include "backend/util.h"

namespace vedovozi::backend {

namespace {

constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr std::string_view kApiPrefix = "/api/v1";

std::int64_t wallClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Json plainError(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"error", code}, {"message", message}};
}

void sendPlain(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(plainError(code, message).dump(), "application/json");
}

std::optional<std::string> header(const httplib::Request& req, std::string_view name) {
  std::string key(name);
  if (!req.has_header(key.c_str())) return std::nullopt;
  return req.get_header_value(key.c_str());
}

// Request members, with the typing the clients are held to as well.
class Payload {
 public:
  explicit Payload(const Json& j) : _j(j) {}

  std::string text(const char* name, bool required = true, std::size_t maxLen = 4096) const {
    auto it = _j.find(name);
    if (it == _j.end() || it->is_null()) {
      if (required) bad(std::string("\"") + name + "\" is required.");
      return {};
    }
    if (!it->is_string()) bad(std::string("\"") + name + "\" must be a text.");
    std::string v = it->get<std::string>();
    if (v.size() > maxLen) bad(std::string("\"") + name + "\" is too long.");
    return v;
  }

  std::int64_t count(const char* name) const {
    auto it = _j.find(name);
    if (it == _j.end() || it->is_null()) bad(std::string("\"") + name + "\" is required.");
    // Byte counts are whole numbers: 10.0, "10" and true are refused like -1.
    if (!it->is_number_integer()) bad(std::string("\"") + name + "\" must be a whole number of bytes.");
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > kMaxCount) bad(std::string("\"") + name + "\" is out of range.");
      return static_cast<std::int64_t>(u);
    }
    auto v = it->get<std::int64_t>();
    if (v < 0) bad(std::string("\"") + name + "\" cannot be negative.");
    if (v > static_cast<std::int64_t>(kMaxCount)) bad(std::string("\"") + name + "\" is out of range.");
    return v;
  }

  DeviceFields device() const {
    DeviceFields d{text("device_id", true, 200), text("device_name", false, 200),
                   text("platform", false, 50)};
    if (trim(d.deviceId).empty()) bad("\"device_id\" is required.");
    return d;
  }

  // Sign-in forms carry the device too, but an older client without it can still sign in.
  DeviceFields optionalDevice() const {
    return DeviceFields{text("device_id", false, 200), text("device_name", false, 200),
                        text("platform", false, 50)};
  }

 private:
  // One report covers one minute of traffic; a petabyte is far beyond any real link.
  static constexpr std::uint64_t kMaxCount = 1000000000000000ull;
  [[noreturn]] static void bad(const std::string& message) {
    throw ApiError(400, "invalid_request", message);
  }
  const Json& _j;
};

struct Call {
  const Payload& in;
  std::optional<AuthContext> auth;
  const std::string& baseUrl;

  const AuthContext& user() const {
    if (!auth) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
    return *auth;
  }
};

using Handler = std::function<Json(Store&, const Call&)>;

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"/handshake",
       [](Store& s, const Call&) {
         return Json{{"ok", true}, {"server_time", isoUtc(s.now())}};
       }},
      {"/auth/login",
       [](Store& s, const Call& c) {
         return s.login(c.in.text("email", true, 320), c.in.text("password", true, 4096),
                        c.in.optionalDevice());
       }},
      {"/auth/register/start",
       [](Store& s, const Call& c) { return s.registerStart(c.in.text("email", true, 320)); }},
      {"/auth/register/verify",
       [](Store& s, const Call& c) {
         return s.registerVerify(c.in.text("email", true, 320), c.in.text("code", true, 32));
       }},
      {"/auth/register/complete",
       [](Store& s, const Call& c) {
         return s.registerComplete(c.in.text("reg_token", true, 256), c.in.text("email", true, 320),
                                   c.in.text("full_name", true, 1000), c.in.text("password", true, 4096),
                                   c.in.optionalDevice());
       }},
      {"/auth/forgot",
       [](Store& s, const Call& c) {
         s.forgot(c.in.text("email", true, 320), c.baseUrl);
         return Json{{"ok", true},
                     {"message", "If an account exists for this address, a reset link is on its way."}};
       }},
      {"/auth/logout",
       [](Store& s, const Call& c) {
         s.logout(c.user());
         return Json{{"ok", true}};
       }},
      {"/me", [](Store& s, const Call& c) { return s.me(c.user()); }},
      {"/devices/list", [](Store& s, const Call& c) { return s.listDevices(c.user()); }},
      {"/devices/revoke",
       [](Store& s, const Call& c) {
         s.revokeDevice(c.user(), c.in.text("device_id", true, 200));
         return Json{{"ok", true}};
       }},
      {"/devices/register",
       [](Store& s, const Call& c) { return s.registerDevice(c.user(), c.in.device()); }},
      {"/servers",
       [](Store& s, const Call& c) {
         c.user();
         return s.servers();
       }},
      {"/servers/nodes",
       [](Store& s, const Call& c) { return s.serverNodes(c.user(), c.in.text("server_id", true, 200)); }},
      {"/servers/config",
       [](Store& s, const Call& c) {
         return s.serverConfig(c.user(), c.in.text("server_id", true, 200), c.in.device());
       }},
      {"/plans", [](Store& s, const Call&) { return s.plans(); }},
      {"/subscription/subscribe",
       [](Store& s, const Call& c) {
         return s.subscribe(c.user(), c.in.text("plan_id", true, 200), c.in.text("period", true, 50));
       }},
      {"/subscription/checkout",
       [](Store& s, const Call& c) {
         return s.checkout(c.user(), c.in.text("subscription_id", true, 200), c.baseUrl);
       }},
      {"/usage/report",
       [](Store& s, const Call& c) {
         const AuthContext& auth = c.user();
         std::int64_t up = c.in.count("bytes_up");
         std::int64_t down = c.in.count("bytes_down");
         return s.reportUsage(auth, c.in.device().deviceId, up, down);
       }},
  };
  return table;
}

std::string periodCaption(const std::string& period) {
  if (period == "monthly") return "Monthly";
  if (period == "halfyear") return "6 Months";
  if (period == "yearly") return "Year";
  return period;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
         "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
         "body{font-family:sans-serif;background:#f3f5f9;margin:0;padding:40px}"
         ".card{max-width:420px;margin:auto;background:#fff;border-radius:12px;padding:28px;"
         "box-shadow:0 2px 12px rgba(0,0,0,.08)}h1{font-size:22px;margin-top:0}"
         "table{width:100%;border-collapse:collapse;margin:16px 0}td{padding:6px "
         "0}td.v{text-align:right;font-weight:600}"
         "button{width:100%;padding:12px;font-size:16px;border:0;border-radius:8px;background:#3056d3;color:#"
         "fff;"
         "cursor:pointer}input{width:100%;padding:10px;margin:6px 0 14px;box-sizing:border-box}"
         ".ok{color:#1b7f3b}.muted{color:#777;font-size:13px}</style></head><body><div class=\"card\">" +
         body + "</div></body></html>\n";
}

}  // namespace

BackendServer::BackendServer(ServerOptions options) : _options(std::move(options)) {
  ServerKey key = loadServerKey(_options.dataDir);
  _publicKeyB64 = key.publicKeyB64();
  _protocol = std::make_unique<Protocol>(key.privateKey, _options.maxNonces);
  _store = std::make_unique<Store>(
      _options.dataDir, Store::Options{_options.printOutbox, _options.scryptN, _options.newDevicesPerDay});
  if (_options.stripeOverride) _store->setStripeOverride(_options.stripeOverride);
  _http = std::make_unique<GuardedHttpServer>(_options.connections);
  routes();
}

BackendServer::~BackendServer() {
  stop();
}

std::string BackendServer::publicKeyB64() const {
  return _publicKeyB64;
}

std::string BackendServer::baseUrl() const {
  if (!_options.publicBaseUrl.empty()) return _options.publicBaseUrl;
  return "http://" + _host + ":" + std::to_string(_port);
}

int BackendServer::bind(const std::string& host, int port) {
  _host = host;
  if (port == 0) {
    _port = _http->bind_to_any_port(host.c_str());
  } else {
    _port = _http->bind_to_port(host.c_str(), port) ? port : -1;
  }
  if (_port <= 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  _http->widenBacklog(1024);
  return _port;
}

void BackendServer::listen() {
  _http->listen_after_bind();
}

int BackendServer::start(const std::string& host, int port) {
  int bound = bind(host, port);
  _thread = std::thread([this] { listen(); });
  while (!_http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void BackendServer::stop() {
  if (_http) _http->stop();
  if (_thread.joinable()) _thread.join();
}

void BackendServer::setFaultProvider(FaultProvider provider) {
  std::lock_guard<std::mutex> lock(_hookMutex);
  _faults = std::move(provider);
}

std::optional<RecordedRequest> BackendServer::recorded(const std::string& apiPath) const {
  std::lock_guard<std::mutex> lock(_hookMutex);
  auto it = _recorded.find(apiPath);
  if (it == _recorded.end()) return std::nullopt;
  return it->second;
}

int BackendServer::requestCount(const std::string& apiPath) const {
  auto r = recorded(apiPath);
  return r ? r->count : 0;
}

void BackendServer::record(const std::string& apiPath, const httplib::Request& req) {
  if (!_options.recordRequests) return;
  std::lock_guard<std::mutex> lock(_hookMutex);
  RecordedRequest& r = _recorded[apiPath];
  r.count++;
  r.body = req.body;
  r.headers.clear();
  for (const auto& [k, v] : req.headers) r.headers[k] = v;
  r.payload.clear();
}

void BackendServer::recordPayload(const std::string& apiPath, const std::string& payload) {
  if (!_options.recordRequests) return;
  std::lock_guard<std::mutex> lock(_hookMutex);
  _recorded[apiPath].payload = payload;
}

void BackendServer::routes() {
  auto& http = *_http;
  http.set_payload_max_length(kMaxBody);
  http.set_read_timeout(30, 0);
  http.set_write_timeout(30, 0);
  http.set_keep_alive_timeout(5);
  // Headers and body leave in separate writes; without this, Nagle and delayed ACKs add ~40 ms per reply.
  http.set_tcp_nodelay(true);
  if (!_options.keepAlive) http.set_keep_alive_max_count(1);

  http.Post(R"(/api/v1/.*)",
            [this](const httplib::Request& req, httplib::Response& res) { handleApi(req, res); });
  // The update check is the one plain GET of the API; it goes before the catch-all below.
  registerUpdateRoutes(http, _options.dataDir, [this] { return baseUrl(); });
  auto notPost = [](const httplib::Request&, httplib::Response& res) {
    sendPlain(res, 405, "method_not_allowed", "The API takes POST requests only.");
  };
  http.Get(R"(/api/v1/.*)", notPost);
  http.Put(R"(/api/v1/.*)", notPost);
  http.Delete(R"(/api/v1/.*)", notPost);
  http.Patch(R"(/api/v1/.*)", notPost);

  http.Get(R"(/pay/([A-Za-z0-9_]{1,80}))",
           [this](const httplib::Request& req, httplib::Response& res) { handlePayPage(req, res, false); });
  http.Post(R"(/pay/([A-Za-z0-9_]{1,80}))",
            [this](const httplib::Request& req, httplib::Response& res) { handlePayPage(req, res, true); });
  http.Get(R"(/reset/([A-Za-z0-9_-]{1,100}))",
           [this](const httplib::Request& req, httplib::Response& res) { handleResetPage(req, res, false); });
  http.Post(R"(/reset/([A-Za-z0-9_-]{1,100}))",
            [this](const httplib::Request& req, httplib::Response& res) { handleResetPage(req, res, true); });

  // Stand-ins for the geolocation service and the connectivity check on local runs.
  auto geo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(Json{{"query", req.remote_addr}, {"country", "Localhost"}}.dump(), "application/json");
  };
  http.Get("/json/", geo);
  http.Get("/json", geo);
  http.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  // Compressed request bodies are refused before they are read: a small body could expand without
  // bound while being decompressed, before any size check.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string encoding = toLowerAscii(trim(req.get_header_value("Content-Encoding")));
    if (encoding.empty() || encoding == "identity") return httplib::Server::HandlerResponse::Unhandled;
    sendPlain(res, 415, "unsupported_encoding", "Compressed request bodies are not accepted.");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });

  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    sendPlain(res, 500, "internal_error", "The server could not handle this request.");
  });
  // Fills every error that has no body of its own (unknown paths, oversized bodies, bad requests).
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        auto failure = GuardedHttpServer::currentReadFailure();
        if (failure == GuardedHttpServer::ReadFailure::TooLarge || res.status == 413)
          sendPlain(res, 413, "payload_too_large", "The request body is larger than 1 MiB.");
        else if (failure == GuardedHttpServer::ReadFailure::Deadline)
          sendPlain(res, 408, "request_timeout", "The request was not received in time.");
        else if (res.status == 404)
          sendPlain(res, 404, "not_found", "There is no such endpoint.");
        else
          sendPlain(res, res.status, "bad_request", "The request could not be read.");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void BackendServer::handleApi(const httplib::Request& req, httplib::Response& res) {
  std::string apiPath = req.path.rfind(kApiPrefix, 0) == 0 ? req.path.substr(kApiPrefix.size()) : req.path;
  record(apiPath, req);

  std::optional<ResponseOverride> fault;
  {
    FaultProvider provider;
    {
      std::lock_guard<std::mutex> lock(_hookMutex);
      provider = _faults;
    }
    if (provider) fault = provider(apiPath);
  }
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  if (fault && fault->body) {
    std::string body = *fault->body;
    if (fault->sealBody) {
      auto keys = _protocol->keysFor(header(req, wire::envelope::kHeaderClientPub).value_or(""));
      if (!keys)
        return sendPlain(res, 400, "bad_client_key", "The client key is not a valid X25519 public key.");
      body = wire::envelope::sealText(keys->enc, body);
    }
    body.insert(0, fault->bodyPrefix);
    res.status = fault->status.value_or(200);
    res.set_content(body, fault->contentType.value_or("application/json"));
    return;
  }

  auto applyFault = [&] {
    if (!fault) return;
    if (fault->status) res.status = *fault->status;
    if (fault->contentType) {
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", *fault->contentType);
    }
  };

  const auto& table = handlers();
  auto handler = table.find(apiPath);
  if (handler == table.end()) {
    sendPlain(res, 404, "not_found", "There is no such endpoint.");
    return applyFault();
  }

  SignedHeaders h{header(req, wire::envelope::kHeaderKeyId), header(req, wire::envelope::kHeaderClientPub),
                  header(req, wire::envelope::kHeaderTimestamp), header(req, wire::envelope::kHeaderNonce),
                  header(req, wire::envelope::kHeaderSignature)};
  std::optional<Protocol::Opened> opened;
  try {
    opened = _protocol->open(h, req.body, wallClock());
  } catch (const ProtocolError& e) {
    sendPlain(res, e.status, e.code, e.message);
    return applyFault();
  }
  // Serialised only for the test log: a payload is never walked recursively otherwise.
  if (_options.recordRequests) recordPayload(apiPath, opened->payload.dump());

  Json reply;
  res.status = 200;
  try {
    std::optional<AuthContext> auth;
    if (auto authz = header(req, "Authorization"); authz && authz->rfind("Bearer ", 0) == 0)
      auth = _store->authenticate(trim(authz->substr(7)));
    Payload in(opened->payload);
    std::string base = baseUrl();
    limitBefore(apiPath, opened->payload, req.remote_addr);
    try {
      reply = handler->second(*_store, Call{in, auth, base});
    } catch (const ApiError& e) {
      limitAfter(apiPath, opened->payload, req.remote_addr, &e);
      throw;
    }
    limitAfter(apiPath, opened->payload, req.remote_addr, nullptr);
  } catch (const ApiError& e) {
    res.status = e.status;
    reply = plainError(e.code, e.what());
  } catch (const std::exception& e) {
    std::cerr << "backend: " << apiPath << " failed: " << e.what() << std::endl;
    res.status = 500;
    reply = plainError("internal_error", "The server could not handle this request.");
  }
  // An envelope is ciphertext in Base64 and barely shrinks, yet compressing it cost a third of a
  // round trip. The HTTP library compresses only a bare "application/json", so the charset is named.
  res.set_content(Protocol::seal(opened->keys, reply), "application/json; charset=utf-8");
  applyFault();
}

namespace {

// The account a sign-in or mail names, as the store would normalise it; the raw text when it is not
// an address (such requests fail anyway, but still count).
std::string emailKey(const Json& payload) {
  auto it = payload.find("email");
  if (it == payload.end() || !it->is_string()) return {};
  std::string raw = it->get<std::string>();
  try {
    return normaliseEmail(raw);
  } catch (const ApiError&) {
    return toLowerAscii(trim(raw)).substr(0, 320);
  }
}

[[noreturn]] void tooMany(const std::string& code, const std::string& what, std::int64_t wait) {
  throw ApiError(429, code, what + " " + retryText(wait));
}

}  // namespace

void BackendServer::limitBefore(const std::string& apiPath, const Json& payload, const std::string& address) {
  const RateLimits& r = _options.rates;
  std::int64_t now = _store->now();
  if (apiPath == "/auth/login") {
    std::string account = emailKey(payload);
    if (auto wait = _signInLocks.lockedFor(account, now, r))
      tooMany("too_many_attempts", "Too many wrong passwords for this account.", wait);
    if (auto wait = _signInsByAddress.waitFor(address, now, r.signInWindowSeconds, r.signInAttemptsPerAddress))
      tooMany("too_many_attempts", "Too many sign-in attempts from your network.", wait);
    _signInsByAddress.add(address, now, r.signInWindowSeconds);
  } else if (apiPath == "/auth/register/verify") {
    if (auto wait = _guessesByAddress.waitFor(address, now, r.codeGuessWindowSeconds, r.codeGuessesPerAddress))
      tooMany("too_many_attempts", "Too many wrong codes from your network.", wait);
  } else if (apiPath == "/auth/register/start" || apiPath == "/auth/forgot") {
    std::string recipient = emailKey(payload);
    if (auto wait = _mailsByAddress.waitFor(address, now, r.mailWindowSeconds, r.mailsPerAddress))
      tooMany("too_many_requests", "Too many e-mails were requested from your network.", wait);
    if (auto wait = _mailsByRecipient.waitFor(recipient, now, r.mailWindowSeconds, r.mailsPerRecipient))
      tooMany("too_many_requests", "Too many e-mails were sent to this address.", wait);
    _mailsByAddress.add(address, now, r.mailWindowSeconds);
    _mailsByRecipient.add(recipient, now, r.mailWindowSeconds);
  }
}

void BackendServer::limitAfter(const std::string& apiPath, const Json& payload, const std::string& address,
                               const ApiError* failure) {
  std::int64_t now = _store->now();
  if (apiPath == "/auth/login") {
    if (!failure)
      _signInLocks.succeeded(emailKey(payload));
    else if (failure->code == "invalid_credentials")
      _signInLocks.failed(emailKey(payload), now);
  } else if (apiPath == "/auth/register/verify" && failure &&
             (failure->code == "invalid_code" || failure->code == "too_many_attempts")) {
    _guessesByAddress.add(address, now, _options.rates.codeGuessWindowSeconds);
  }
}

std::pair<int, std::string> BackendServer::handleApiDirect(
    const std::string& path, const std::multimap<std::string, std::string>& headers, const std::string& body) {
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.remote_addr = "127.0.0.1";
  for (const auto& [k, v] : headers) req.headers.emplace(k, v);
  req.body = body;
  httplib::Response res;
  try {
    handleApi(req, res);
  } catch (...) {
    // The HTTP library answers an escaped exception through the exception handler.
    sendPlain(res, 500, "internal_error", "The server could not handle this request.");
  }
  return {res.status, res.body};
}

void BackendServer::handlePayPage(const httplib::Request& req, httplib::Response& res, bool submit) {
  std::string id = req.matches[1];
  std::optional<PaymentView> p = submit ? _store->pay(id) : _store->payment(id);
  res.set_header("Cache-Control", "no-store");
  if (!p) {
    res.status = 404;
    res.set_content(
        page("Payment not found", "<h1>Payment not found</h1><p>This checkout link is not valid.</p>"),
        "text/html; charset=utf-8");
    return;
  }
  if (submit) {
    // Post/redirect/get: reloading the result page does not submit again.
    res.status = 303;
    res.set_header("Location", "/pay/" + id);
    return;
  }
  std::string amount = formatCents(p->amountCents) + " " + htmlEscape(p->currency);
  std::string details =
      "<table><tr><td>Plan</td><td class=\"v\" id=\"plan\">" + htmlEscape(p->planName) +
      "</td></tr><tr><td>Period</td><td class=\"v\" id=\"period\">" + htmlEscape(periodCaption(p->period)) +
      "</td></tr><tr><td>Account</td><td class=\"v\">" + htmlEscape(p->email) +
      "</td></tr><tr><td>Amount</td><td class=\"v\" id=\"amount\">" + amount + "</td></tr></table>";
  std::string body;
  if (p->status == "paid") {
    body = "<h1 class=\"ok\" id=\"status\">Payment received</h1>" + details +
           "<p>Your subscription is active. You can close this window and tap Refresh in the app.</p>";
  } else if (p->status == "open") {
    body = "<h1 id=\"status\">Complete your purchase</h1>" + details +
           "<form method=\"post\" action=\"/pay/" + htmlEscape(p->id) +
           "\"><button type=\"submit\" id=\"pay\">Pay</button></form>" +
           "<p class=\"muted\">Local payment page of the development backend: no card is charged.</p>";
  } else {
    body = "<h1 id=\"status\">Checkout closed</h1>" + details +
           "<p>This checkout is no longer valid. Start the purchase again in the app.</p>";
  }
  res.set_content(page("VedovOZI checkout", body), "text/html; charset=utf-8");
}

void BackendServer::handleResetPage(const httplib::Request& req, httplib::Response& res, bool submit) {
  std::string token = req.matches[1];
  res.set_header("Cache-Control", "no-store");
  if (submit) {
    std::string password = req.has_param("password") ? req.get_param_value("password") : "";
    std::string error;
    try {
      if (_store->resetPassword(token, password)) {
        res.set_content(page("Password changed",
                             "<h1 class=\"ok\">Password changed</h1><p>Sign in with your new "
                             "password.</p>"),
                        "text/html; charset=utf-8");
        return;
      }
      error = "This link is no longer valid.";
    } catch (const ApiError& e) {
      error = e.what();
    }
    res.status = 400;
    res.set_content(page("Reset password", "<h1>Reset password</h1><p>" + htmlEscape(error) + "</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  if (!_store->resetTokenValid(token)) {
    res.status = 404;
    res.set_content(page("Reset password", "<h1>Reset password</h1><p>This link is no longer valid.</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(page("Reset password",
                       "<h1>Choose a new password</h1><form method=\"post\"><label>New password"
                       "<input type=\"password\" name=\"password\" minlength=\"8\" required></label>"
                       "<button type=\"submit\">Save</button></form>"),
                  "text/html; charset=utf-8");
}

}  // namespace vedovozi::backend
