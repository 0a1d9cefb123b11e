// The real reference backend, started in-process on 127.0.0.1 with an ephemeral port, a fresh key pair
// and a temporary data folder, for tests of the client and of the backend itself. Free of Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vedovozi::backend {
class BackendServer;
class Store;
struct ServerOptions;
}  // namespace vedovozi::backend

namespace vedovozi::test {

// Alters the answer to requests on one API path ("/me", "/auth/login", ...), inside the server.
// - body set: the request is not handled; `body` is sent as it is, or sealed under the request's own
//   keys when sealBody is true (any JSON text, so arrays and bad payloads can be sealed too);
//   the status is `status` or 200.
// - body not set: the request is handled normally, then `status` and `contentType` replace the real ones.
// - delay: waited before anything else.
// - times: how many requests the fault applies to; -1 = every request until clearFaults().
struct Fault {
  std::optional<int> status;
  std::optional<std::string> body;
  bool sealBody = false;
  std::string bodyPrefix;  // with body: bytes sent before it (after sealing)
  std::optional<std::string> contentType;
  std::chrono::milliseconds delay{0};
  int times = 1;
};

struct BackendOptions {
  bool stripeEnabled = false;
  bool seedDemo = false;
  bool printOutbox = false;  // mirror the outbox on standard output
  bool recordRequests = true;  // keep the last request per path (lastRequestBody and friends)
  // Changes the server's options (limits, say) before it starts.
  std::function<void(backend::ServerOptions&)> tune;
  // A folder holding a server key pair to use instead of a fresh one (the build tree's
  // dev-backend, whose public key the client was built with).
  std::string serverKeyDir;
};

struct Usage {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t total() const { return up + down; }
};

class BackendFixture {
 public:
  explicit BackendFixture(BackendOptions options = {});
  ~BackendFixture();
  BackendFixture(const BackendFixture&) = delete;
  BackendFixture& operator=(const BackendFixture&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>", no trailing slash
  int port() const;
  std::string serverPublicKeyB64() const;
  std::string dataDir() const;

  // Faults queue per path in the order given.
  void injectFault(const std::string& apiPath, Fault fault);
  void clearFaults();

  // Requests seen per API path (counted whether or not they were valid or faulted).
  int requestCount(const std::string& apiPath) const;
  std::string lastRequestBody(const std::string& apiPath) const;
  std::map<std::string, std::string> lastRequestHeaders(const std::string& apiPath) const;
  // The opened payload of the last request on the path as JSON text; "" when it did not open.
  std::string lastRequestPayload(const std::string& apiPath) const;

  // Accounts and subscriptions, straight in the database.
  std::string createUser(const std::string& email, const std::string& password, const std::string& fullName);
  std::optional<std::string> latestCode(const std::string& email) const;
  std::optional<std::string> latestResetLink(const std::string& email) const;
  // Creates and activates a subscription ("basic", "standard", "premium" after seedDemo()); returns its id.
  std::string activateSubscription(const std::string& email, const std::string& planId,
                                   const std::string& period);
  // Leaves a pending request, as "/subscription/subscribe" does; returns its id.
  std::string requestSubscription(const std::string& email, const std::string& planId,
                                  const std::string& period);
  void cancelSubscription(const std::string& email);
  void seedDemo();
  void setStripeEnabled(bool enabled);
  Usage accountUsage(const std::string& email) const;
  Usage deviceUsage(const std::string& email, const std::string& deviceId) const;
  // Moves the backend's application clock (codes, sessions, subscriptions); the protocol's timestamp
  // window keeps the real clock.
  void advanceClock(std::chrono::seconds by);

  // Everything else: the store and the server themselves.
  backend::Store& store() const;
  backend::BackendServer& server() const;

 private:
  std::string _dataDir;
  std::unique_ptr<backend::BackendServer> _server;
  int _port = 0;
  mutable std::mutex _mutex;
  std::map<std::string, std::deque<Fault>> _faults;
};

}  // namespace vedovozi::test
