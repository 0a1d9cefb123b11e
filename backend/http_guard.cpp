#include "backend/http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "backend/limits.h"

namespace vedovozi::backend {

namespace {

using Clock = std::chrono::steady_clock;

thread_local GuardedHttpServer::ReadFailure t_readFailure = GuardedHttpServer::ReadFailure::None;
thread_local const std::string* t_head = nullptr;
thread_local bool t_closeAfter = false;

std::string addressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    // An IPv4 client on a dual-stack socket counts as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  return text;
}

std::string peerAddress(int fd, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return addressText(addr, port);
}

int pollFor(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A socket stream whose reads stop at the request's deadline and byte budget. Reads are buffered:
// the HTTP library reads the head a byte at a time.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(int fd, const ConnectionLimits& limits, std::chrono::milliseconds readTimeout,
                std::chrono::milliseconds writeTimeout)
      : _fd(fd), _limits(limits), _readTimeout(readTimeout), _writeTimeout(writeTimeout) {}

  void beginRequest() {
    _deadline = Clock::now() + _limits.requestDeadline;
    _read = _len - _pos;  // bytes already buffered belong to this request
    t_readFailure = GuardedHttpServer::ReadFailure::None;
    t_closeAfter = false;
    _head.clear();
    _lineStart = 0;
    _headLines = 0;
    _inHead = true;
    _body = Body::Done;
    _lengthFramed = false;
    _inExtension = false;
    t_head = &_head;
  }

  ~GuardedStream() override {
    if (t_head == &_head) t_head = nullptr;
  }

  bool hasBuffered() const { return _pos < _len; }

  // Once per request, when the whole request (head and body) has arrived: until then the
  // connection is only waiting for its client.
  std::function<void()> onRequestRead;

  bool is_readable() const override {
    if (hasBuffered()) return true;
    return pollFor(_fd, POLLIN, std::min(_readTimeout, remaining())) > 0;
  }

  bool is_writable() const override { return pollFor(_fd, POLLOUT, _writeTimeout) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (!hasBuffered() && !fill()) return -1;
    std::size_t n = std::min(size, _len - _pos);
    // The head is read a byte at a time; it is kept as it arrived and held to its bounds.
    if (_inHead) {
      if (!takeHead(n)) {
        t_readFailure = GuardedHttpServer::ReadFailure::HeadTooLarge;
        return -1;
      }
    } else if (_body != Body::Done) {
      takeBody(n);
    }
    std::memcpy(ptr, _buf + _pos, n);
    _pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(_fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = peerAddress(_fd, port); }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    ip.clear();
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = addressText(addr, port);
  }

  socket_t socket() const override { return _fd; }

 private:
  // Records up to `n` buffered bytes of the head, shortening `n` to where the head ends; false when
  // they pass the head's bounds.
  bool takeHead(std::size_t& n) {
    for (std::size_t i = 0; i < n; ++i) {
      char c = _buf[_pos + i];
      _head.push_back(c);
      if (_head.size() > _limits.maxHeadBytes) return false;
      if (c != '\n') continue;
      std::size_t line = _head.size() - _lineStart;
      _lineStart = _head.size();
      // The blank line (CR LF, as the parser requires) ends the head.
      if (line == 2 && _head[_head.size() - 2] == '\r') {
        _inHead = false;
        n = i + 1;
        startBody();
        return true;
      }
      if (++_headLines > _limits.maxHeaderFields + 1) return false;  // the request line is one
    }
    return true;
  }

  // Where the body ends, as its head frames it (a head framed otherwise is refused before any
  // body is read, so a guess here only decides when the request counts as received).
  void startBody() {
    _body = Body::Done;
    std::string_view head(_head);
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
      std::string_view line = head.substr(at + 1, head.find('\n', at + 1) - at - 1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon), value = trimOws(line.substr(colon + 1));
      if (!value.empty() && value.back() == '\r') value = trimOws(value.substr(0, value.size() - 1));
      if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        _body = Body::ChunkSize;
        _chunk = 0;
        break;
      }
      if (equalsIgnoringCase(name, "Content-Length")) {
        _chunk = 0;
        for (char c : value)
          if (c >= '0' && c <= '9' && _chunk < (1ull << 40))
            _chunk = _chunk * 10 + static_cast<std::uint64_t>(c - '0');
        _body = _chunk > 0 ? Body::Data : Body::Done;
        _lengthFramed = true;
      }
    }
    if (_body == Body::Done && onRequestRead) onRequestRead();
  }

  // Follows the body's framing over `n` bytes about to be handed out.
  void takeBody(std::size_t n) {
    for (std::size_t i = 0; i < n && _body != Body::Done; ++i) {
      char c = _buf[_pos + i];
      switch (_body) {
        case Body::Data:
          if (--_chunk == 0) _body = _lengthFramed ? Body::Done : Body::ChunkEnd;
          break;
        case Body::ChunkSize:  // hex digits, an optional extension, CR LF
          if (c == '\n') {
            _body = _chunk == 0 ? Body::Trailer : Body::Data;
            _lineEmpty = true;
          } else if (int digit = hexDigit(c); digit >= 0 && !_inExtension && _chunk < (1ull << 40)) {
            _chunk = _chunk * 16 + static_cast<std::uint64_t>(digit);
          } else if (c == ';') {
            _inExtension = true;
          }
          break;
        case Body::ChunkEnd:  // the CR LF after a chunk's data
          if (c == '\n') {
            _body = Body::ChunkSize;
            _inExtension = false;
          }
          break;
        case Body::Trailer:  // trailer lines, then an empty line
          if (c == '\n') {
            if (_lineEmpty) _body = Body::Done;
            _lineEmpty = true;
          } else if (c != '\r') {
            _lineEmpty = false;
          }
          break;
        case Body::Done:
          break;
      }
    }
    if (_body == Body::Done && onRequestRead) onRequestRead();
  }

  std::chrono::milliseconds remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now());
  }

  bool fill() {
    if (_read >= _limits.maxRequestBytes) {
      t_readFailure = GuardedHttpServer::ReadFailure::TooLarge;
      return false;
    }
    auto left = remaining();
    if (left.count() <= 0) {
      t_readFailure = GuardedHttpServer::ReadFailure::Deadline;
      return false;
    }
    int ready = pollFor(_fd, POLLIN, std::min(_readTimeout, left));
    if (ready <= 0) {
      if (remaining().count() <= 0) t_readFailure = GuardedHttpServer::ReadFailure::Deadline;
      return false;
    }
    std::size_t want = std::min(sizeof _buf, _limits.maxRequestBytes - _read);
    for (;;) {
      ssize_t n = ::recv(_fd, _buf, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      _pos = 0;
      _len = static_cast<std::size_t>(n);
      _read += _len;
      return true;
    }
  }

  int _fd;
  const ConnectionLimits& _limits;
  std::chrono::milliseconds _readTimeout;
  std::chrono::milliseconds _writeTimeout;
  Clock::time_point _deadline = Clock::now();
  std::size_t _read = 0;
  char _buf[4096];
  std::size_t _pos = 0;
  std::size_t _len = 0;
  std::string _head;
  std::size_t _lineStart = 0;
  std::size_t _headLines = 0;
  bool _inHead = false;
  enum class Body { Done, Data, ChunkSize, ChunkEnd, Trailer };
  Body _body = Body::Done;
  std::uint64_t _chunk = 0;  // bytes left of the body (length) or of the chunk
  bool _lengthFramed = false;
  bool _inExtension = false;
  bool _lineEmpty = true;
};

// Closing a socket with unread input makes the kernel send a reset, which can destroy the answer
// before the client reads it. So the answer is followed by our end of the stream, and input that is
// already there (or arrives within a moment) is read and dropped first; bounded, for hostile peers.
void lingerAndClose(int fd, std::chrono::milliseconds linger) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  std::size_t dropped = 0;
  auto until = Clock::now() + linger;
  while (dropped < 256 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (pollFor(fd, POLLIN, std::max(std::chrono::milliseconds(0), left)) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void refuseConnection(int fd, bool serverFull) {
  static const std::string ours =
      R"({"ok":false,"error":"too_many_connections","message":"Too many open connections from your network. Please try again shortly."})";
  static const std::string busy =
      R"({"ok":false,"error":"server_busy","message":"The server is too busy right now. Please try again shortly."})";
  const std::string& body = serverFull ? busy : ours;
  std::string reply =
      std::string(serverFull ? "HTTP/1.1 503 Service Unavailable" : "HTTP/1.1 429 Too Many Requests") +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
  if (pollFor(fd, POLLOUT, std::chrono::milliseconds(1000)) > 0) {
    ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)n;
  }
  lingerAndClose(fd, std::chrono::milliseconds(100));
}

}  // namespace

ElasticThreadPool::ElasticThreadPool(std::size_t initial, std::size_t max) : _max(std::max<std::size_t>(1, max)) {
  std::lock_guard<std::mutex> lock(_mutex);
  for (std::size_t i = 0; i < std::min(initial, _max); ++i) spawnLocked();
}

ElasticThreadPool::~ElasticThreadPool() {
  shutdown();
}

void ElasticThreadPool::spawnLocked() {
  _threads.emplace_back([this] { work(); });
}

void ElasticThreadPool::enqueue(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(_mutex);
  _jobs.push_back(std::move(fn));
  if (_jobs.size() > _idle && _threads.size() < _max) spawnLocked();
  _wake.notify_one();
}

void ElasticThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    threads.swap(_threads);
  }
  _wake.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t ElasticThreadPool::threads() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _threads.size();
}

void ElasticThreadPool::work() {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    ++_idle;
    _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
    --_idle;
    if (_jobs.empty()) return;  // stopping, and nothing left to do
    std::function<void()> job = std::move(_jobs.front());
    _jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits) : _limits(limits) {
  std::size_t max = std::max<std::size_t>(1, _limits.workerThreads);
  new_task_queue = [max] { return new ElasticThreadPool(std::min<std::size_t>(16, max), max); };
}

void GuardedHttpServer::widenBacklog(int backlog) {
  // The library listens with a backlog of 5; a burst of clients beyond that waits for SYN
  // retransmission (a second or more). Listening again on a bound socket only changes the backlog.
  socket_t fd = svr_sock_;
  if (fd != INVALID_SOCKET) ::listen(fd, backlog);
}

GuardedHttpServer::ReadFailure GuardedHttpServer::currentReadFailure() {
  return t_readFailure;
}

std::string_view GuardedHttpServer::currentHead() {
  return t_head ? std::string_view(*t_head) : std::string_view();
}

void GuardedHttpServer::closeAfterResponse() {
  t_closeAfter = true;
}

std::optional<GuardedHttpServer::FramingProblem> GuardedHttpServer::framingProblem(std::string_view head) {
  auto bad = [](std::string message) { return FramingProblem{400, std::move(message)}; };
  std::vector<std::string_view> lengths, codings;
  std::string_view method;
  bool first = true;
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    if (end == std::string_view::npos) return bad("The request head is cut off.");
    std::string_view line = head.substr(0, end + 1);
    head.remove_prefix(end + 1);
    if (line.size() < 2 || line[line.size() - 2] != '\r')
      return bad("A header line ends in a bare line feed.");
    line.remove_suffix(2);
    if (line.find('\0') != std::string_view::npos) return bad("The request head holds a NUL byte.");
    if (line.find('\r') != std::string_view::npos)
      return bad("The request head holds a bare carriage return.");
    if (first) {
      method = line.substr(0, line.find(' '));
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return bad("Folded header lines are not accepted.");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("A header line is malformed.");
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!isTokenChar(c)) return bad("A header name is malformed.");
    std::string_view raw = line.substr(colon + 1);
    std::string_view value = trimOws(raw);
    // Exactly one space (or none) before a framing value, nothing after: any padding is read
    // differently by some parser, so none is taken.
    bool padded = raw != value && raw != std::string(" ").append(value);
    bool length = equalsIgnoringCase(name, "Content-Length");
    bool coding = equalsIgnoringCase(name, "Transfer-Encoding");
    if ((length || coding) && padded) return bad("A framing header is padded.");
    if (length) lengths.push_back(value);
    if (coding) codings.push_back(value);
  }
  if (!codings.empty()) {
    if (!lengths.empty()) return bad("A request cannot carry both Content-Length and Transfer-Encoding.");
    if (codings.size() > 1 || codings.front() != "chunked")
      return bad("The only transfer coding accepted is a single \"chunked\".");
    return std::nullopt;
  }
  if (lengths.size() > 1) return bad("A request carries one Content-Length at most.");
  if (lengths.size() == 1) {
    std::string_view v = lengths.front();
    bool digits = !v.empty() && v.size() <= 18 &&
                  std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return bad("The Content-Length is not a whole number of bytes.");
    return std::nullopt;
  }
  // Without either, a body would run until the connection closes.
  if (method == "POST" || method == "PUT" || method == "PATCH")
    return FramingProblem{411, "A request body needs a Content-Length."};
  return std::nullopt;
}

std::size_t GuardedHttpServer::connectionsFrom(const std::string& address) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _open.find(address);
  return it == _open.end() ? 0 : it->second;
}

GuardedHttpServer::Admission GuardedHttpServer::admit(const std::string& address, const std::string& block,
                                                      Connection*& self, int fd) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto a = _open.find(address);
  std::size_t held = a == _open.end() ? 0 : a->second;
  auto b = _openBlocks.find(block);
  std::size_t heldByBlock = b == _openBlocks.end() ? 0 : b->second.size();
  if (held >= _limits.maxConnectionsPerAddress) return Admission::AddressFull;
  if (heldByBlock >= _limits.maxConnectionsPerBlock) return Admission::BlockFull;
  if (_total >= _limits.maxConnections && !evictFromLargestBlock(heldByBlock)) return Admission::ServerFull;
  ++_open[address];
  std::uint64_t serial = ++_serial;
  self = &_openBlocks[block].emplace(serial, Connection{fd, block, serial}).first->second;
  ++_total;
  return Admission::Admitted;
}

bool GuardedHttpServer::evictFromLargestBlock(std::size_t heldByBlock) {
  // The block holding the most connections, if it holds more than the newcomer's would with it.
  std::map<std::uint64_t, Connection>* largest = nullptr;
  for (auto& [name, conns] : _openBlocks)
    if (!largest || conns.size() > largest->size()) largest = &conns;
  if (!largest || largest->size() <= heldByBlock + 1) return false;
  for (auto& [serial, c] : *largest) {
    if (!c.waiting || c.evicted) continue;
    // Its worker sees the end of the stream and lets go; the descriptor stays open until then
    // (it is closed only after release(), under this lock).
    ::shutdown(c.fd, SHUT_RDWR);
    c.evicted = true;
    return true;
  }
  return false;
}

void GuardedHttpServer::setWaiting(Connection* self, bool waiting) {
  std::lock_guard<std::mutex> lock(_mutex);
  self->waiting = waiting;
}

void GuardedHttpServer::release(const std::string& address, Connection* self) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _open.find(address);
  if (it != _open.end() && --it->second == 0) _open.erase(it);
  auto b = _openBlocks.find(self->block);
  if (b != _openBlocks.end()) {
    b->second.erase(self->serial);
    if (b->second.empty()) _openBlocks.erase(b);
  }
  --_total;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  int port = 0;
  std::string address = peerAddress(sock, port);
  std::string block = addressBlock(address);
  bool ret = false;
  t_readFailure = ReadFailure::None;
  t_closeAfter = false;
  Connection* self = nullptr;
  if (Admission a = admit(address, block, self, sock); a != Admission::Admitted) {
    refuseConnection(sock, a == Admission::ServerFull);
    return false;
  }
  {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    auto readTimeout = std::chrono::duration_cast<milliseconds>(seconds(read_timeout_sec_)) +
                       std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(read_timeout_usec_));
    auto writeTimeout = std::chrono::duration_cast<milliseconds>(seconds(write_timeout_sec_)) +
                        std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(write_timeout_usec_));
    GuardedStream stream(sock, _limits, readTimeout, writeTimeout);
    stream.onRequestRead = [&] { setWaiting(self, false); };
    std::size_t count = keep_alive_max_count_;
    // Same keep-alive loop as the library's own, with the stream above and stop() honoured while idle.
    auto waitForRequest = [&] {
      if (stream.hasBuffered()) return true;
      auto until = Clock::now() + seconds(keep_alive_timeout_sec_);
      while (svr_sock_ != INVALID_SOCKET) {
        int ready = pollFor(sock, POLLIN, milliseconds(50));
        if (ready != 0) return ready > 0;
        if (Clock::now() >= until) return false;
      }
      return false;
    };
    while (svr_sock_ != INVALID_SOCKET && count > 0 && waitForRequest()) {
      stream.beginRequest();
      bool closeConnection = count == 1;
      bool closed = false;
      ret = process_request(stream, closeConnection, closed, nullptr);
      setWaiting(self, true);
      // After a cut-off read, or a refusal before the body was read, the rest of the body is still
      // on the wire: never parse it as a request.
      if (!ret || closed || t_closeAfter || t_readFailure != ReadFailure::None) break;
      --count;
    }
    release(address, self);
  }
  // A request cut off mid-body leaves the client sending: give it a moment to see the answer.
  bool cutOff = t_readFailure != ReadFailure::None || t_closeAfter;
  lingerAndClose(sock, std::chrono::milliseconds(cutOff ? 100 : 0));
  return ret;
}

}  // namespace vedovozi::backend
