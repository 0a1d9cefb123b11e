// The reference backend as an object: the HTTP server, the sealed API, the payment and reset pages
// and the helpers for local runs. `vedovozi-backend serve` runs one; tests run one in-process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "backend/http_guard.h"
#include "backend/limits.h"
#include "backend/protocol.h"
#include "backend/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vedovozi::backend {

class Protocol;

struct ServerOptions {
  std::filesystem::path dataDir;
  bool printOutbox = true;
  std::optional<bool> stripeOverride;  // forces "stripe_enabled" for this run
  std::string publicBaseUrl;           // links in mails and checkouts; default http://<listen address>
  bool recordRequests = false;         // keep the last request per API path (tests)
  // Idle keep-alive connections hold stop() for up to their time-out; tests that start and stop
  // servers often turn them off.
  bool keepAlive = true;
  std::uint64_t scryptN = 1u << 14;
  // Limits against hostile or runaway clients; the defaults suit clients on their own addresses.
  // Behind a proxy that hides client addresses, raise the per-address ones.
  ConnectionLimits connections;
  RateLimits rates;
  ReplayLimits replay;              // replay cache entries, in all and per client key, address and block
  int newDevicesPerDay = 20;        // devices an account may add in 24 hours
};

// Replaces or alters the answer to one request, decided before normal handling.
// With a body the request is not handled at all; without one it is handled and then the status or
// content type is replaced.
struct ResponseOverride {
  std::optional<int> status;
  std::optional<std::string> body;
  bool sealBody = false;  // seal `body` (any JSON text) under the request's own keys
  std::string bodyPrefix;  // bytes sent before `body` (after sealing), e.g. a byte order mark
  std::optional<std::string> contentType;
  std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
  int count = 0;
  std::string body;                            // the exact body bytes of the last request
  std::map<std::string, std::string> headers;  // its headers (last value per name)
  std::string payload;                         // its opened payload as JSON text; "" when it did not open
};

class BackendServer {
 public:
  // Loads the server key from the data folder (see keys.h) and opens the database.
  explicit BackendServer(ServerOptions options);
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // Binds (port 0 picks a free port) and returns the bound port.
  int bind(const std::string& host, int port);
  // Serves until stop(); call after bind().
  void listen();
  // bind() and serve on a background thread; returns once requests are accepted.
  int start(const std::string& host, int port);
  void stop();

  std::string baseUrl() const;
  std::string publicKeyB64() const;
  Store& store() { return *_store; }
  // Connections open from one client address right now.
  std::size_t connectionsFrom(const std::string& address) const { return _http->connectionsFrom(address); }
  // Nonces in the replay cache right now.
  std::size_t rememberedNonces() const { return _protocol->rememberedNonces(); }

  using FaultProvider = std::function<std::optional<ResponseOverride>(const std::string& apiPath)>;
  void setFaultProvider(FaultProvider provider);
  std::optional<RecordedRequest> recorded(const std::string& apiPath) const;

  // One POST to the sealed API handled in-process, as it would be over HTTP once the framing is read
  // (fuzzing); returns the status and the body of the answer.
  std::pair<int, std::string> handleApiDirect(const std::string& path,
                                              const std::multimap<std::string, std::string>& headers,
                                              const std::string& body);
  int requestCount(const std::string& apiPath) const;

 private:
  void routes();
  void handleApi(const httplib::Request& req, httplib::Response& res);
  void handlePayPage(const httplib::Request& req, httplib::Response& res, bool submit);
  void handleResetPage(const httplib::Request& req, httplib::Response& res, bool submit);
  void record(const std::string& apiPath, const httplib::Request& req);
  void recordPayload(const std::string& apiPath, const std::string& payload);
  // Rate limits of sign-in, registration and mail: limitBefore throws ApiError 429 when the request
  // is over a limit; limitAfter counts its outcome (`failure` null on success).
  struct LimitNote {
    std::optional<std::string> email;  // normalised; none when the request names no address
    SignInState signIn;
    bool locked = false;  // the account was locked (and the device one it uses)
  };
  LimitNote limitBefore(const std::string& apiPath, const Json& payload, const std::string& address);
  void limitAfter(const std::string& apiPath, const LimitNote& note, const std::string& address,
                  const ApiError* failure);

  ServerOptions _options;
  std::unique_ptr<Store> _store;
  std::unique_ptr<Protocol> _protocol;
  std::string _publicKeyB64;
  std::unique_ptr<GuardedHttpServer> _http;
  std::thread _thread;
  std::string _host;
  int _port = 0;
  mutable std::mutex _hookMutex;
  FaultProvider _faults;
  std::map<std::string, RecordedRequest> _recorded;
  WindowCounter _signInsByAddress;
  WindowCounter _failedSignInsByAddress;
  WindowCounter _failedSignIns;  // the whole service, one key
  SignInLocks _unknownSignInLocks;
  WindowCounter _guessesByAddress;
  WindowCounter _mailsByAddress;
  WindowCounter _mailsByRecipient;
};

}  // namespace vedovozi::backend
