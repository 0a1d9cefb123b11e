/*
 * Provides the blocking socket helpers on which the inbounds are built: an owning descriptor,
 * loopback listening and connecting, full-length send and receive, and a two-way relay. Fd closes
 * what it holds, so error paths drop sockets simply by returning or throwing. Listening reports
 * failure by exception and connecting by an empty Fd, while the transfer helpers return false. The
 * transfer helpers and relay take plain descriptors and leave closing to the caller.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vedovozi::fakecore {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (_fd >= 0) ::close(_fd);
    _fd = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (_fd >= 0) ::close(_fd);
}

int Fd::release() {
  int fd = _fd;
  _fd = -1;
  return fd;
}

Fd listenLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error(std::strerror(errno));
  int one = 1;
  // SO_REUSEADDR only lets us rebind over TIME_WAIT; a live listener still makes bind fail.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0)
    throw std::runtime_error(std::strerror(errno));
  return fd;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

Fd connectLoopback(const std::string& hostIn, uint16_t port) {
  if (!isLoopbackHost(hostIn)) {
    errno = EACCES;
    return Fd();
  }
  std::string host = hostIn;
  // AI_NUMERICHOST below forbids name lookup, so the accepted spellings are turned into literal
  // addresses first.
  if (host == "localhost") host = "127.0.0.1";
  if (host == "[::1]") host = "::1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    errno = EINVAL;
    return Fd();
  }
  Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) fd = Fd();
  ::freeaddrinfo(res);
  if (fd) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool sendAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the whole
    // process.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool recvExact(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void relay(int client, int target, const std::function<void(size_t)>& onUp,
           const std::function<void(size_t)>& onDown) {
  bool upOpen = true, downOpen = true;
  char buf[16384];
  while (upOpen || downOpen) {
    pollfd fds[2] = {{client, static_cast<short>(upOpen ? POLLIN : 0), 0},
                     {target, static_cast<short>(downOpen ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Moves one chunk; false ends the whole relay because the receiving side is gone. Sharing buf
    // is fine since a chunk is sent completely before the next read.
    auto pump = [&](int from, int to, bool& open, const std::function<void(size_t)>& count) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) return true;
      if (n <= 0) {
        // The end of one direction is passed on as a half-close, so a client that has finished
        // sending can still receive its response.
        open = false;
        ::shutdown(to, SHUT_WR);
        return true;
      }
      if (!sendAll(to, buf, static_cast<size_t>(n))) return false;
      count(static_cast<size_t>(n));
      return true;
    };
    if (upOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      if (!pump(client, target, upOpen, onUp)) return;
    if (downOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      if (!pump(target, client, downOpen, onDown)) return;
  }
}

}  // namespace vedovozi::fakecore
