#include "backend/server.h"

#include <httplib.h>

#include <iostream>

#include "backend/keys.h"
#include "backend/protocol.h"
#include "backend/server_internal.h"
#include "backend/updates.h"
#include "backend/util.h"

namespace vedovozi::backend {

using namespace server_detail;

BackendServer::BackendServer(ServerOptions options)
    : _options(std::move(options)),
      _signInsByAddress(_options.rates.trackedKeys),
      _failedSignInsByAddress(_options.rates.trackedKeys),
      _failedSignIns(1),
      _unknownSignInLocks(_options.rates.trackedKeys),
      _guessesByAddress(_options.rates.trackedKeys),
      _mailsByAddress(_options.rates.trackedKeys),
      _mailsByRecipient(_options.rates.trackedKeys) {
  ServerKey key = loadServerKey(_options.dataDir);
  _publicKeyB64 = key.publicKeyB64();
  _protocol = std::make_unique<Protocol>(key.privateKey, _options.replay);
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
  // Both refusals come before the body is read, so the connection closes after the answer.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (auto problem = GuardedHttpServer::framingProblem(GuardedHttpServer::currentHead())) {
      sendPlain(res, problem->status, problem->status == 411 ? "length_required" : "bad_request",
                problem->message);
      res.set_header("Connection", "close");
      GuardedHttpServer::closeAfterResponse();
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string encoding = toLowerAscii(trim(req.get_header_value("Content-Encoding")));
    if (encoding.empty() || encoding == "identity") return httplib::Server::HandlerResponse::Unhandled;
    sendPlain(res, 415, "unsupported_encoding", "Compressed request bodies are not accepted.");
    res.set_header("Connection", "close");
    GuardedHttpServer::closeAfterResponse();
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
        if (failure == GuardedHttpServer::ReadFailure::HeadTooLarge)
          sendPlain(res, 431, "headers_too_large",
                    "The request head is too large or has too many header fields.");
        else if (failure == GuardedHttpServer::ReadFailure::TooLarge || res.status == 413)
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

}  // namespace vedovozi::backend
