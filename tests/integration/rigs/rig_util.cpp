/*
 * Builds a core's JSON configuration, runs the core as a child process and talks to its loopback
 * ports through plain sockets and a gRPC client that needs no generated code. The usual order is
 * clientConfig, writeConfig, CoreProcess and then waitPort, because starting the process does not
 * mean that its ports are listening. The proxy clients open a new connection for each exchange and
 * share the read helpers, where a receive time-out ends the read like a close does. StatsClient
 * instead keeps one channel across its calls.
 */
#include "tests/integration/rigs/rig_util.h"

#include <grpcpp/generic/generic_stub.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "stats_wire.h"
#include "tests/support/test_env.h"
#include "vedovozi_build_config.h"

namespace vedovozi::rigs {

// Copies the node's keys in order but forces the tag to "proxy", whatever tag the node brought; a
// node without one gets it appended.
Json clientConfig(const Json& outbound) {
  Json proxy = Json::object();
  bool tagged = false;
  for (auto it = outbound.begin(); it != outbound.end(); ++it) {
    proxy[it.key()] = it.key() == "tag" ? Json("proxy") : it.value();
    tagged |= it.key() == "tag";
  }
  if (!tagged) proxy["tag"] = "proxy";
  const std::string dns1 = build::kDnsPrimary, dns2 = build::kDnsSecondary;
  Json c = Json::object();
  c["log"] = {{"loglevel", "warning"}};
  // Tests address these by position: index 0 is socks-in and index 2 is api, so add new inbounds
  // at the end.
  c["inbounds"] = Json::array({
      Json{{"tag", "socks-in"},
           {"listen", "127.0.0.1"},
           {"port", 10808},
           {"protocol", "socks"},
           {"settings", {{"auth", "noauth"}, {"udp", true}}},
           {"sniffing", {{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}}}},
      Json{{"tag", "http-in"},
           {"listen", "127.0.0.1"},
           {"port", 10809},
           {"protocol", "http"},
           {"settings", Json::object()}},
      Json{{"tag", "api"},
           {"listen", "127.0.0.1"},
           {"port", 15490},
           {"protocol", "dokodemo-door"},
           {"settings", {{"address", "127.0.0.1"}}}},
  });
  // The first outbound takes the traffic that no routing rule matches, so the node must stay
  // first.
  c["outbounds"] = Json::array({proxy, Json{{"protocol", "freedom"}, {"tag", "direct"}},
                                Json{{"protocol", "blackhole"}, {"tag", "block"}},
                                Json{{"protocol", "dns"}, {"tag", "dns-out"}}});
  c["dns"] = {{"servers", Json::array({Json{{"address", "https://" + dns1 + "/dns-query"}},
                                       Json{{"address", "https://" + dns2 + "/dns-query"}}, dns1})}};
  // Only DNS from socks-in and the API inbound have rules. Requests through http-in match neither
  // and leave through the node.
  c["routing"] = {
      {"domainStrategy", "AsIs"},
      {"rules",
       Json::array({Json{{"type", "field"},
                         {"port", 53},
                         {"network", "udp,tcp"},
                         {"inboundTag", Json::array({"socks-in"})},
                         {"outboundTag", "dns-out"}},
                    Json{{"type", "field"}, {"inboundTag", Json::array({"api"})}, {"outboundTag", "api"}}})}};
  c["stats"] = Json::object();
  c["api"] = {{"tag", "api"}, {"services", Json::array({"StatsService"})}};
  // Both switches are needed, together with the "stats" object, for the core to keep inbound
  // traffic counters.
  c["policy"] = {{"system", {{"statsInboundUplink", true}, {"statsInboundDownlink", true}}}};
  return c;
}

QString writeConfig(const Json& config, const QString& name) {
  const QString path = test::freshDir(QStringLiteral("core")) + QLatin1Char('/') + name;
  test::writeFile(path, QByteArray::fromStdString(config.dump(2)));
  return path;
}

CoreProcess::CoreProcess(const QString& exe, const QString& config, const std::map<QString, QString>& env) {
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // The caller's variables go in after the inherited ones, so they replace entries with the same
  // name.
  for (const auto& [k, v] : env) e.insert(k, v);
  _proc.setProcessEnvironment(e);
  _proc.setProgram(exe);
  _proc.setArguments({QStringLiteral("run"), QStringLiteral("-c"), config});
  // Standard output is not looked at; standard error is kept for the assertions.
  _proc.setStandardOutputFile(QProcess::nullDevice());
  _proc.start();
  _proc.waitForStarted(5000);
}

CoreProcess::~CoreProcess() {
  // Kills rather than terminates, so a process that ignores the polite signal cannot hold up the
  // end of a test.
  if (_proc.state() != QProcess::NotRunning) {
    _proc.kill();
    _proc.waitForFinished(5000);
  }
}

bool CoreProcess::waitExit(std::chrono::milliseconds timeout) {
  // waitForFinished returns false for a process that has already ended, which would look like a
  // time-out.
  if (_proc.state() == QProcess::NotRunning) return true;
  return _proc.waitForFinished(static_cast<int>(timeout.count()));
}

QString CoreProcess::stderrText() {
  // Reading drains QProcess's buffer, so the bytes are collected in _err and each call returns the
  // whole text so far. Decoding the whole also keeps a UTF-8 character intact when it was split
  // between two reads.
  _err += _proc.readAllStandardError();
  return QString::fromUtf8(_err);
}

// True once something accepts TCP connections on the port; it says nothing about the protocol
// spoken there.
bool portOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool waitPort(uint16_t port, bool open, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (portOpen(port) == open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last probe catches a change during the final sleep, and makes a zero time-out still check
  // once.
  return portOpen(port) == open;
}

// sin_port stays 0, so bind lets the kernel choose the port and getsockname reads it back.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

LocalHttp::LocalHttp() {
  // Binding here rather than in the thread makes port() valid as soon as the constructor returns.
  _port = static_cast<uint16_t>(_server.bind_to_any_port("127.0.0.1"));
  _thread = std::thread([this] { _server.listen_after_bind(); });
  // The socket listens from bind on: connections made before the loop runs wait in its backlog.
}

LocalHttp::~LocalHttp() {
  // stop() makes listen_after_bind return; without it the join would wait forever.
  _server.stop();
  _thread.join();
}

namespace {
// Returns a connected socket that the caller must close, or -1. The ten-second receive limit makes
// recv fail on a silent peer, so a test fails instead of hanging.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, const std::string& s) {
  ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

std::string readAll(int fd) {
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads up to and including the blank line that ends a response head.
std::string readHead(int fd) {
  // Reads one byte at a time so that nothing after the blank line is consumed; the body, or the
  // tunnel's data after a CONNECT, stays in the socket for the next read.
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

// One HTTP/1.x response: up to its Content-Length when it has one, else until the peer closes
// (a proxy may keep the connection open after the answer).
std::string readResponse(int fd) {
  std::string out = readHead(fd);
  std::string lower = out;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Header names ignore case, hence the lowered copy. The leading line break stops a match inside
  // a longer name such as X-Content-Length.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return out + readAll(fd);
  // 17 is the length of the search text, line break included. stoul skips the space and stops at
  // the line end, so "Content-Length: 200000" gives 200000.
  size_t want = std::stoul(lower.substr(at + 17));
  std::string body;
  char buf[8192];
  while (body.size() < want) {
    // Never asks for more than is missing: with full reads, a 200000-byte body takes 24 of 8192
    // bytes and a last one of 3392.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - body.size()), 0);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return out + body;
}

// recv may deliver fewer bytes than asked, so this loops until n have arrived; a close, error or
// time-out before that gives false.
bool readN(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

std::string httpProxyGet(uint16_t proxyPort, const std::string& absoluteUrl) {
  int fd = dial(proxyPort);
  if (fd < 0) return {};
  std::string host = absoluteUrl.substr(7, absoluteUrl.find('/', 7) - 7);
  sendText(fd, "GET " + absoluteUrl + " HTTP/1.1\r\nHost: " + host +
                   "\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n\r\n");
  std::string out = readResponse(fd);
  ::close(fd);
  return out;
}

std::string httpConnectGet(uint16_t proxyPort, const std::string& hostPort, const std::string& path) {
  int fd = dial(proxyPort);
  if (fd < 0) return {};
  sendText(fd, "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  std::string head = readHead(fd);
  // Anything but a 200 ends the exchange, and the proxy's own answer is returned so the test can
  // see the refusal.
  if (head.rfind("HTTP/1.1 200", 0) != 0) {
    ::close(fd);
    return head;
  }
  sendText(fd, "GET " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n");
  std::string out = readResponse(fd);
  ::close(fd);
  return out;
}

std::pair<int, std::string> socksGet(uint16_t socksPort, const std::string& host, uint16_t port,
                                     const std::string& path, bool asDomain) {
  int fd = dial(socksPort);
  if (fd < 0) return {-1, {}};
  // Version 5, one method offered, method 0 for no authentication, which is what the "noauth"
  // inbound of clientConfig accepts.
  const uint8_t hello[3] = {5, 1, 0};
  ::send(fd, hello, 3, MSG_NOSIGNAL);
  uint8_t choice[2];
  if (!readN(fd, choice, 2) || choice[1] != 0) {
    ::close(fd);
    return {-1, {}};
  }
  // Version 5, command CONNECT and a reserved zero. The string may hold zero bytes because
  // sendText goes by size().
  std::string req = {5, 1, 0};
  if (asDomain) {
    req.push_back(3);
    // The length goes into a single byte, so a domain may have at most 255 characters.
    req.push_back(static_cast<char>(host.size()));
    req += host;
  } else {
    // Here host must be a dotted IPv4 address. inet_pton leaves it in network order, so its four
    // bytes are sent as they are.
    in_addr a{};
    ::inet_pton(AF_INET, host.c_str(), &a);
    req.push_back(1);
    req.append(reinterpret_cast<const char*>(&a), 4);
  }
  // High byte first: port 443 is 0x01bb and goes out as 01 bb.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  sendText(fd, req);
  // A reply with an IPv4 address has ten bytes: four of header, four of address and two of port.
  // They must be consumed before the HTTP answer is read.
  uint8_t reply[10];
  if (!readN(fd, reply, 10)) {
    ::close(fd);
    return {-1, {}};
  }
  if (reply[1] != 0) {
    ::close(fd);
    return {reply[1], {}};
  }
  sendText(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  std::string out = readResponse(fd);
  ::close(fd);
  return {0, out};
}

std::string bodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

StatsClient::StatsClient(const std::string& target, const std::string& method) : _method(method) {
  grpc::ChannelArguments args;
  // Keeps an http_proxy variable in the environment from diverting the calls.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  _channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

StatsResult StatsClient::query(bool reset, const std::string& pattern, std::chrono::milliseconds deadline) {
  return call(statswire::encodeRequest({pattern, reset}), deadline);
}

StatsResult StatsClient::call(const std::string& request, std::chrono::milliseconds deadline) {
  // The generic stub sends ready-made bytes to the path in _method, so a test can call under other
  // service names too.
  grpc::GenericStub stub(_channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, _method, grpc::StubOptions(), &req, &resp,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  StatsResult r;
  // Blocks until the callback has run. The context, both buffers and the promise live on this
  // stack, so the function must not return earlier; the deadline bounds the wait.
  r.status = done.get_future().get();
  if (!r.status.ok()) return r;
  std::vector<grpc::Slice> slices;
  (void)resp.Dump(&slices);
  for (auto& s : slices) r.raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // Values that share a name are added up. If decoding fails, the status becomes DATA_LOSS while
  // raw keeps the bytes for inspection.
  if (auto c = statswire::decodeResponse(r.raw))
    for (auto& [n, v] : *c) r.counters[n] += v;
  else
    r.status = grpc::Status(grpc::StatusCode::DATA_LOSS, "undecodable QueryStatsResponse");
  return r;
}

std::optional<QString> v2rayPath() {
  QString p = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
  // Covers a PATH that does not include /usr/bin.
  if (p.isEmpty() && QFile::exists(QStringLiteral("/usr/bin/v2ray"))) p = QStringLiteral("/usr/bin/v2ray");
  if (p.isEmpty()) return std::nullopt;
  return p;
}

}  // namespace vedovozi::rigs
