// Small blocking-socket helpers for the fake core's inbounds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vedovozi::fakecore {

// A socket that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : _fd(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return _fd; }
  int release();
  explicit operator bool() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

// Binds and listens on 127.0.0.1:port; throws std::runtime_error with the system's reason.
Fd listenLoopback(uint16_t port);

// True for targets the fake core may reach: 127.0.0.0/8, "localhost", "::1".
bool isLoopbackHost(const std::string& host);

// Connects to a loopback target; nullopt-like empty Fd on failure (errno kept).
Fd connectLoopback(const std::string& host, uint16_t port);

bool sendAll(int fd, const void* data, size_t len);
inline bool sendAll(int fd, const std::string& s) {
  return sendAll(fd, s.data(), s.size());
}
// Reads exactly len bytes; false on EOF or error.
bool recvExact(int fd, void* data, size_t len);

// Copies bytes both ways until both directions have ended. `onUp` gets the size of every chunk
// sent from `client` to `target`, `onDown` of every chunk sent back.
void relay(int client, int target, const std::function<void(size_t)>& onUp,
           const std::function<void(size_t)>& onDown);

}  // namespace vedovozi::fakecore
