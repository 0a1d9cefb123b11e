// The HTTP server with the connection rules a public service needs on top of cpp-httplib's: a
// deadline on reading each whole request (head and body, whatever the framing), a cap on the bytes
// read per request, and a cap on simultaneous connections per client address. cpp-httplib's own
// time-out is per read, so one header line every few seconds held a worker for ever.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace vedovozi::backend {

struct ConnectionLimits {
  std::chrono::milliseconds requestDeadline{15000};  // to read one request's head and body
  std::size_t maxRequestBytes = 1024 * 1024 + 64 * 1024;  // head, body and chunk framing together
  std::size_t maxConnectionsPerAddress = 16;
  std::size_t workerThreads = 64;
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits);

  // Why the request being handled on this thread could not be read in full, for the error handler.
  enum class ReadFailure { None, Deadline, TooLarge };
  static ReadFailure currentReadFailure();

  // Call after binding.
  void widenBacklog(int backlog);

  // Open connections per address right now (tests).
  std::size_t connectionsFrom(const std::string& address) const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool admit(const std::string& address);
  void release(const std::string& address);

  ConnectionLimits _limits;
  mutable std::mutex _mutex;
  std::map<std::string, std::size_t> _open;
};

}  // namespace vedovozi::backend
