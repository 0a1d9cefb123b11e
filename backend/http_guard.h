// The HTTP server with the connection rules a public service needs on top of cpp-httplib's: a
// deadline on reading each whole request (head and body, whatever the framing), a cap on the bytes
// read per request, and a cap on simultaneous connections per client address. cpp-httplib's own
// time-out is per read, so one header line every few seconds held a worker for ever.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vedovozi::backend {

struct ConnectionLimits {
  std::chrono::milliseconds requestDeadline{15000};  // to read one request's head and body
  std::size_t maxRequestBytes = 1024 * 1024 + 64 * 1024;  // head, body and chunk framing together
  // The request line and header fields: a head without its final blank line would otherwise grow
  // for as long as the deadline allows. Past either bound: 431.
  std::size_t maxHeadBytes = 32 * 1024;
  std::size_t maxHeaderFields = 100;
  std::size_t maxConnectionsPerAddress = 16;
  // Every connection holds a worker. Rotating addresses must not take them all, so a network block
  // (IPv4 /24, IPv6 /64) holds only so many, and the total stays below the workers, which leaves
  // threads to answer refusals. With the total reached, a newcomer from a block holding fewer
  // connections than the largest takes the place of that block's oldest connection that is idle
  // or still sending its request (as a time-out would end it), so each block keeps a fair share.
  std::size_t maxConnectionsPerBlock = 128;
  std::size_t maxConnections = 448;
  // Workers start at 16 and grow on demand up to this many, so a few addresses holding their
  // share of connections cannot starve everyone else.
  std::size_t workerThreads = 512;
};

// A worker pool that starts small and adds a thread whenever a task finds no idle one, up to a cap.
class ElasticThreadPool : public httplib::TaskQueue {
 public:
  ElasticThreadPool(std::size_t initial, std::size_t max);
  ~ElasticThreadPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;
  std::size_t threads() const;

 private:
  void spawnLocked();
  void work();
  std::size_t _max;
  mutable std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  std::vector<std::thread> _threads;
  std::size_t _idle = 0;
  bool _stopping = false;
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits);

  // Why the request being handled on this thread could not be read in full, for the error handler.
  enum class ReadFailure { None, Deadline, TooLarge, HeadTooLarge };
  static ReadFailure currentReadFailure();
  // The raw head (request line and header lines, with their line ends) of the request being
  // handled on this thread, as it arrived.
  static std::string_view currentHead();
  // Closes the connection once the answer to the current request is sent (its body is not read).
  static void closeAfterResponse();

  // Why a request head does not frame its message unambiguously (RFC 9112: several or malformed
  // Content-Length, Transfer-Encoding other than a single "chunked" or together with a
  // Content-Length, obs-fold, NUL, bare CR or bare LF, malformed header lines), with the status
  // to refuse it with; nothing when it is sound. A proxy in front might read such a request
  // differently than we do, so it is refused, never guessed at.
  struct FramingProblem {
    int status;
    std::string message;
  };
  static std::optional<FramingProblem> framingProblem(std::string_view head);

  // Call after binding.
  void widenBacklog(int backlog);

  // Open connections per address right now (tests).
  std::size_t connectionsFrom(const std::string& address) const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // One admitted connection. `waiting` is true while it is idle or still sending its request: only
  // then may a newcomer take its place.
  struct Connection {
    int fd;
    std::string block;
    std::uint64_t serial;
    bool waiting = true;
    bool evicted = false;
  };
  enum class Admission { Admitted, AddressFull, BlockFull, ServerFull };
  Admission admit(const std::string& address, const std::string& block, Connection*& self, int fd);
  bool evictFromLargestBlock(std::size_t heldByBlock);
  void release(const std::string& address, Connection* self);
  void setWaiting(Connection* self, bool waiting);

  ConnectionLimits _limits;
  mutable std::mutex _mutex;
  std::map<std::string, std::size_t> _open;
  std::map<std::string, std::map<std::uint64_t, Connection>> _openBlocks;  // oldest first
  std::size_t _total = 0;
  std::uint64_t _serial = 0;
};

}  // namespace vedovozi::backend
