// fake-core: a scriptable stand-in for the proxy core (see README.md beside this file).
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "stats_wire.h"

namespace vedovozi::fakecore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSocksPort = 10808;
constexpr uint16_t kHttpPort = 10809;
constexpr uint16_t kApiPort = 15490;
constexpr int kConfigError = 23;
constexpr int kUsageError = 2;
constexpr const char* kQueryStats = "/xray.app.stats.command.StatsService/QueryStats";

[[noreturn]] void die(int code, const std::string& message) {
  std::fprintf(stderr, "fake-core: %s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(code);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<long long> envInt(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') die(kUsageError, std::string(name) + ": not an integer: " + *v);
  return n;
}

// "\n" written as two characters also breaks the line; the text always ends with a line break.
std::string lines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

void writeStderr(const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  std::string s = lines(*text);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  if (digits.size() % 2) die(kUsageError, "FAKE_CORE_STATS_RAW_HEX: odd number of digits");
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string pair = digits.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') die(kUsageError, "FAKE_CORE_STATS_RAW_HEX: not hex: " + pair);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// "name=value;name=value" (or commas).
statswire::Counters parsePairs(const char* var) {
  statswire::Counters out;
  auto text = env(var);
  if (!text) return out;
  std::string all = *text;
  for (auto& ch : all)
    if (ch == ';') ch = ',';
  std::istringstream in(all);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    if (piece.empty()) continue;
    auto eq = piece.rfind('=');
    if (eq == std::string::npos || eq == 0)
      die(kUsageError, std::string(var) + ": expected name=value: " + piece);
    char* end = nullptr;
    std::string num = piece.substr(eq + 1);
    long long v = std::strtoll(num.c_str(), &end, 10);
    if (num.empty() || *end != '\0') die(kUsageError, std::string(var) + ": not an integer: " + num);
    out.emplace_back(piece.substr(0, eq), v);
  }
  return out;
}

class EventLog {
 public:
  void open(const std::optional<std::string>& path) {
    if (path && !path->empty()) _file = std::fopen(path->c_str(), "a");
  }
  void write(const std::string& line) {
    if (!_file) return;
    std::lock_guard lock(_mutex);
    std::fprintf(_file, "%s\n", line.c_str());
    std::fflush(_file);
  }

 private:
  std::mutex _mutex;
  std::FILE* _file = nullptr;
};

EventLog g_log;

[[noreturn]] void exitWith(int code) {
  g_log.write("exit " + std::to_string(code));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

class Counters {
 public:
  void add(const std::string& name, int64_t v) {
    std::lock_guard lock(_mutex);
    // Wraps like the core's own int64 counters instead of overflowing.
    _values[name] = static_cast<int64_t>(static_cast<uint64_t>(_values[name]) + static_cast<uint64_t>(v));
  }
  void addAll(const statswire::Counters& pairs) {
    for (const auto& [n, v] : pairs) add(n, v);
  }
  statswire::Counters query(const std::string& pattern, bool reset) {
    std::lock_guard lock(_mutex);
    statswire::Counters out;
    for (auto& [name, value] : _values) {
      if (!pattern.empty() && name.find(pattern) == std::string::npos) continue;
      out.emplace_back(name, value);
      if (reset) value = 0;
    }
    return out;
  }

 private:
  std::mutex _mutex;
  std::map<std::string, int64_t> _values;
};

struct Inbound {
  std::string tag;
  uint16_t port = 0;
  std::string up() const { return "inbound>>>" + tag + ">>>traffic>>>uplink"; }
  std::string down() const { return "inbound>>>" + tag + ">>>traffic>>>downlink"; }
};

struct Settings {
  std::set<uint16_t> listen{kSocksPort, kHttpPort, kApiPort};
  long long listenDelayMs = 0;
  std::optional<long long> exitCode;
  std::optional<long long> exitAfterMs;
  long long floodKb = 0;
  bool ignoreSigterm = false;
  std::string httpMode = "forward";
  std::string replyBody = R"({"query":"127.0.0.1","country":"Loopback"})";
  std::string replyType = "application/json";
  long long statsDelayMs = 0;
  long long statsFailCalls = 0;
  int statsFailCode = grpc::StatusCode::UNAVAILABLE;
  std::optional<std::string> rawResponse;
  statswire::Counters statsAfter;
  bool statsAfterEvery = false;
  int64_t apiUp = 0, apiDown = 0;
};

Settings readSettings() {
  Settings s;
  if (auto l = env("FAKE_CORE_LISTEN")) {
    s.listen.clear();
    std::istringstream in(*l);
    std::string item;
    while (std::getline(in, item, ',')) {
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      if (item.empty() || item == "none") continue;
      if (item == "socks" || item == "10808")
        s.listen.insert(kSocksPort);
      else if (item == "http" || item == "10809")
        s.listen.insert(kHttpPort);
      else if (item == "api" || item == "15490")
        s.listen.insert(kApiPort);
      else
        die(kUsageError, "FAKE_CORE_LISTEN: unknown inbound: " + item);
    }
  }
  s.listenDelayMs = envInt("FAKE_CORE_LISTEN_DELAY_MS").value_or(0);
  s.exitCode = envInt("FAKE_CORE_EXIT_CODE");
  s.exitAfterMs = envInt("FAKE_CORE_EXIT_AFTER_MS");
  s.floodKb = envInt("FAKE_CORE_FLOOD_KB").value_or(0);
  s.ignoreSigterm = env("FAKE_CORE_IGNORE_SIGTERM").value_or("") == "1";
  s.httpMode = env("FAKE_CORE_HTTP_MODE").value_or("forward");
  if (s.httpMode != "forward" && s.httpMode != "reply" && s.httpMode != "stall" && s.httpMode != "close")
    die(kUsageError, "FAKE_CORE_HTTP_MODE: unknown mode: " + s.httpMode);
  if (auto b = env("FAKE_CORE_HTTP_REPLY_BODY")) s.replyBody = *b;
  if (auto t = env("FAKE_CORE_HTTP_REPLY_TYPE")) s.replyType = *t;
  s.statsDelayMs = envInt("FAKE_CORE_STATS_DELAY_MS").value_or(0);
  s.statsFailCalls = envInt("FAKE_CORE_STATS_FAIL_CALLS").value_or(0);
  s.statsFailCode =
      static_cast<int>(envInt("FAKE_CORE_STATS_FAIL_CODE").value_or(grpc::StatusCode::UNAVAILABLE));
  if (auto raw = env("FAKE_CORE_STATS_RAW_HEX")) s.rawResponse = unhex(*raw);
  s.statsAfter = parsePairs("FAKE_CORE_STATS_AFTER");
  s.statsAfterEvery = env("FAKE_CORE_STATS_EVERY").value_or("") == "1";
  if (auto a = env("FAKE_CORE_API_BYTES")) {
    char* end = nullptr;
    s.apiUp = std::strtoll(a->c_str(), &end, 10);
    if (*end != ',') die(kUsageError, "FAKE_CORE_API_BYTES: expected up,down: " + *a);
    const char* rest = end + 1;
    s.apiDown = std::strtoll(rest, &end, 10);
    if (*rest == '\0' || *end != '\0') die(kUsageError, "FAKE_CORE_API_BYTES: expected up,down: " + *a);
  }
  return s;
}

// The three inbounds the client always writes; anything else is a configuration the real core would
// not run with the client's expectations.
struct Config {
  std::string text;
  Inbound socks, http, api;
};

Config readConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(kConfigError, "invalid configuration: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  Config c;
  c.text = ss.str();
  nlohmann::json j = nlohmann::json::parse(c.text, nullptr, false);
  if (j.is_discarded()) die(kConfigError, "invalid configuration: not JSON: " + path);
  if (!j.is_object() || !j.contains("inbounds") || !j["inbounds"].is_array())
    die(kConfigError, "invalid configuration: no \"inbounds\" array");
  auto find = [&](const char* protocol, uint16_t port, Inbound& out) {
    for (const auto& ib : j["inbounds"]) {
      if (!ib.is_object()) continue;
      if (ib.value("protocol", nlohmann::json()).is_string() && ib["protocol"] == protocol &&
          ib.value("listen", nlohmann::json()) == "127.0.0.1" && ib.value("port", nlohmann::json()) == port) {
        out.port = port;
        out.tag = ib.contains("tag") && ib["tag"].is_string() ? ib["tag"].get<std::string>() : protocol;
        return;
      }
    }
    die(kConfigError, std::string("invalid configuration: no ") + protocol +
                          " inbound on 127.0.0.1:" + std::to_string(port));
  };
  find("socks", kSocksPort, c.socks);
  find("http", kHttpPort, c.http);
  find("dokodemo-door", kApiPort, c.api);
  return c;
}

Settings g_settings;
Counters g_counters;
Config g_config;

// ---- HTTP inbound ---------------------------------------------------------------------------

// Reads up to the end of the head ("\r\n\r\n"); `buf` keeps anything read past it.
std::optional<std::string> readHead(int fd, std::string& buf) {
  char chunk[4096];
  while (true) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      return head;
    }
    if (buf.size() > 65536) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// "host:port", "[v6]:port"; `defPort` when the port is absent.
bool splitAuthority(const std::string& a, uint16_t defPort, std::string& host, uint16_t& port) {
  std::string portText;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string::npos) return false;
    host = a.substr(1, close - 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return false;
      portText = a.substr(close + 2);
    }
  } else {
    auto colon = a.rfind(':');
    host = a.substr(0, colon);
    if (colon != std::string::npos) portText = a.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (portText.empty()) {
    port = defPort;
    return true;
  }
  char* end = nullptr;
  long p = std::strtol(portText.c_str(), &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

std::string fixedReply() {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + g_settings.replyType +
         "\r\nContent-Length: " + std::to_string(g_settings.replyBody.size()) +
         "\r\nConnection: close\r\n\r\n" + g_settings.replyBody;
}

void answer(int fd, const std::string& status) {
  sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

void countedRelay(int client, int target, const Inbound& ib) {
  relay(
      client, target, [&](size_t n) { g_counters.add(ib.up(), static_cast<int64_t>(n)); },
      [&](size_t n) { g_counters.add(ib.down(), static_cast<int64_t>(n)); });
}

void serveHttp(Fd client) {
  const Inbound& ib = g_config.http;
  const auto& mode = g_settings.httpMode;
  if (mode == "close") return;
  char sink[4096];
  if (mode == "stall") {
    while (::recv(client.get(), sink, sizeof sink, 0) > 0) {
    }
    return;
  }
  std::string buf;
  auto head = readHead(client.get(), buf);
  if (!head) return;
  std::istringstream first(head->substr(0, head->find("\r\n")));
  std::string method, target, version;
  first >> method >> target >> version;
  if (method.empty() || target.empty() || version.rfind("HTTP/", 0) != 0)
    return answer(client.get(), "400 Bad Request");

  if (mode == "reply") {
    if (method == "CONNECT") {
      sendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n");
      if (!readHead(client.get(), buf)) return;
    }
    sendAll(client.get(), fixedReply());
    return;
  }

  std::string host, rest = "/";
  uint16_t port = 0;
  bool connect = method == "CONNECT";
  if (connect) {
    if (!splitAuthority(target, 0, host, port) || port == 0) return answer(client.get(), "400 Bad Request");
  } else {
    if (target.rfind("http://", 0) != 0) return answer(client.get(), "400 Bad Request");
    std::string authority = target.substr(7);
    auto slash = authority.find('/');
    if (slash != std::string::npos) {
      rest = authority.substr(slash);
      authority.resize(slash);
    }
    if (!splitAuthority(authority, 80, host, port)) return answer(client.get(), "400 Bad Request");
  }
  std::string where = host + ":" + std::to_string(port);
  if (!isLoopbackHost(host)) {
    g_log.write("refuse " + ib.tag + " " + where);
    return answer(client.get(), "502 Bad Gateway");
  }
  Fd upstream = connectLoopback(host, port);
  if (!upstream) return answer(client.get(), "502 Bad Gateway");
  g_log.write("connect " + ib.tag + " " + where);

  std::string firstBytes;
  if (connect) {
    if (!sendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    firstBytes = buf;
  } else {
    // Origin form, hop-by-hop proxy headers dropped, one request per connection.
    std::string out = method + " " + rest + " " + version + "\r\n";
    std::istringstream hs(head->substr(head->find("\r\n") + 2));
    std::string line;
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string lower = line.substr(0, line.find(':'));
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind("proxy-", 0) == 0 || lower == "connection" || lower == "keep-alive") continue;
      out += line + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    firstBytes = out + buf;
  }
  if (!firstBytes.empty()) {
    if (!sendAll(upstream.get(), firstBytes)) return;
    g_counters.add(ib.up(), static_cast<int64_t>(firstBytes.size()));
  }
  countedRelay(client.get(), upstream.get(), ib);
}

// ---- SOCKS5 inbound ---------------------------------------------------------------------------

void socksReply(int fd, uint8_t code) {
  const uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  sendAll(fd, r, sizeof r);
}

void serveSocks(Fd client) {
  const Inbound& ib = g_config.socks;
  int fd = client.get();
  uint8_t hello[2];
  if (!recvExact(fd, hello, 2) || hello[0] != 5) return;
  std::vector<uint8_t> methods(hello[1]);
  if (!methods.empty() && !recvExact(fd, methods.data(), methods.size())) return;
  bool noAuth = false;
  for (auto m : methods) noAuth |= m == 0;
  const uint8_t choice[2] = {5, static_cast<uint8_t>(noAuth ? 0 : 0xff)};
  if (!sendAll(fd, choice, 2) || !noAuth) return;

  uint8_t req[4];
  if (!recvExact(fd, req, 4) || req[0] != 5) return;
  std::string host;
  if (req[3] == 1) {
    uint8_t a[4];
    if (!recvExact(fd, a, 4)) return;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  } else if (req[3] == 3) {
    uint8_t len = 0;
    if (!recvExact(fd, &len, 1)) return;
    host.resize(len);
    if (len && !recvExact(fd, host.data(), len)) return;
  } else if (req[3] == 4) {
    uint8_t a[16];
    if (!recvExact(fd, a, 16)) return;
    char text[64];
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    host = text;
  } else {
    return socksReply(fd, 8);  // address type not supported
  }
  uint8_t p[2];
  if (!recvExact(fd, p, 2)) return;
  uint16_t port = static_cast<uint16_t>((p[0] << 8) | p[1]);
  if (req[1] != 1) return socksReply(fd, 7);  // only CONNECT
  std::string where = host + ":" + std::to_string(port);
  if (!isLoopbackHost(host)) {
    g_log.write("refuse " + ib.tag + " " + where);
    return socksReply(fd, 2);
  }
  Fd upstream = connectLoopback(host, port);
  if (!upstream) return socksReply(fd, 5);
  g_log.write("connect " + ib.tag + " " + where);
  socksReply(fd, 0);
  countedRelay(fd, upstream.get(), ib);
}

void acceptLoop(Fd listener, void (*serve)(Fd)) {
  while (true) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread(serve, Fd(c)).detach();
  }
}

// ---- statistics -------------------------------------------------------------------------------

std::atomic<long long> g_statsCalls{0};
std::atomic<bool> g_statsAfterDone{false};

class StatsReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit StatsReactor(grpc::GenericCallbackServerContext* ctx) : _ctx(ctx) {
    if (ctx->method() != kQueryStats) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx->method()));
      return;
    }
    StartRead(&_request);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    if (g_settings.statsDelayMs > 0) {
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_settings.statsDelayMs));
        answer();
      }).detach();
    } else {
      answer();
    }
  }
  void OnDone() override { delete this; }

 private:
  void answer() {
    if (_ctx->IsCancelled()) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (_request.Dump(&slices).ok())
      for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    long long call = ++g_statsCalls;
    if (g_settings.statsFailCalls < 0 || call <= g_settings.statsFailCalls) {
      g_log.write("stats failed code=" + std::to_string(g_settings.statsFailCode));
      Finish(grpc::Status(static_cast<grpc::StatusCode>(g_settings.statsFailCode), "scripted failure"));
      return;
    }
    auto req = statswire::decodeRequest(bytes);
    if (!req) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed QueryStatsRequest"));
      return;
    }
    auto counters = g_counters.query(req->pattern, req->reset);
    std::string out = g_settings.rawResponse ? *g_settings.rawResponse : statswire::encodeResponse(counters);
    g_log.write("stats request=" + hex(bytes) + " reset=" + (req->reset ? "1" : "0") +
                " pattern=" + req->pattern + " answered=" + std::to_string(counters.size()));
    // What this call itself costs and scripted traffic that follows it show in the next read.
    g_counters.add(g_config.api.up(), g_settings.apiUp);
    g_counters.add(g_config.api.down(), g_settings.apiDown);
    if (!g_settings.statsAfter.empty() && (g_settings.statsAfterEvery || !g_statsAfterDone.exchange(true)))
      g_counters.addAll(g_settings.statsAfter);
    grpc::Slice slice(out);
    _response = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&_response, grpc::WriteOptions(), grpc::Status::OK);
  }

  grpc::GenericCallbackServerContext* _ctx;
  grpc::ByteBuffer _request, _response;
};

class StatsService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new StatsReactor(ctx);
  }
};

// ---- lifetime ---------------------------------------------------------------------------------

sigset_t g_signals;

// Waits until `deadline` (forever when nullopt), handling SIGTERM/SIGINT meanwhile.
void waitUntil(std::optional<Clock::time_point> deadline) {
  while (true) {
    timespec ts{1, 0};
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
    }
    int sig = ::sigtimedwait(&g_signals, nullptr, &ts);
    if (sig <= 0) continue;
    g_log.write("signal " + std::to_string(sig));
    if (g_settings.ignoreSigterm) continue;
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &g_signals, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
}

void flood(long long kb) {
  std::string line(63, 'x');
  line.push_back('\n');
  std::string block;
  for (int i = 0; i < 16; ++i) block += line;  // 1 KiB
  for (long long i = 0; i < kb; ++i) {
    if (::write(1, block.data(), block.size()) < 0 && errno != EINTR) break;
    if (::write(2, block.data(), block.size()) < 0 && errno != EINTR) break;
  }
}

int run(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "run") != 0 ||
      (std::strcmp(argv[2], "-c") && std::strcmp(argv[2], "-config")))
    die(kConfigError, "usage: fake-core run -c FILE");
  auto start = Clock::now();
  // A test that dies must not leave a core holding the fixed ports for the tests after it. The crash
  // tests turn this off: there the core must outlive its parent as the real one would, so that only
  // the client's own tie can end it.
  if (env("FAKE_CORE_OUTLIVE_PARENT") != std::optional<std::string>("1")) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  g_settings = readSettings();
  g_log.open(env("FAKE_CORE_LOG"));
  g_config = readConfig(argv[3]);
  g_log.write("start pid=" + std::to_string(::getpid()) + " config=" + argv[3]);
  if (auto copy = env("FAKE_CORE_CONFIG_COPY"); copy && !copy->empty()) {
    std::ofstream out(*copy, std::ios::binary | std::ios::trunc);
    out << g_config.text;
  }
  writeStderr(env("FAKE_CORE_STDERR"));
  if (g_settings.exitCode && !g_settings.exitAfterMs) exitWith(static_cast<int>(*g_settings.exitCode));

  // A parent that does not drain our pipes keeps us here, before any port opens.
  flood(g_settings.floodKb);

  // Signals go to the waiting main thread only; threads started below inherit the mask.
  ::sigemptyset(&g_signals);
  ::sigaddset(&g_signals, SIGTERM);
  ::sigaddset(&g_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);

  std::optional<Clock::time_point> exitAt;
  if (g_settings.exitAfterMs) exitAt = start + std::chrono::milliseconds(*g_settings.exitAfterMs);
  auto listenAt = start + std::chrono::milliseconds(g_settings.listenDelayMs);
  auto finish = [&] {
    writeStderr(env("FAKE_CORE_EXIT_STDERR"));
    exitWith(static_cast<int>(g_settings.exitCode.value_or(0)));
  };
  if (exitAt && *exitAt <= listenAt) {
    waitUntil(exitAt);
    finish();
  }
  waitUntil(listenAt);

  for (const Inbound* ib : {&g_config.socks, &g_config.http, &g_config.api})
    g_counters.add(ib->up(), 0), g_counters.add(ib->down(), 0);
  g_counters.addAll(parsePairs("FAKE_CORE_STATS"));

  std::vector<std::pair<Fd, void (*)(Fd)>> listeners;
  for (auto [port, serve] : {std::pair{kSocksPort, &serveSocks}, std::pair{kHttpPort, &serveHttp}}) {
    if (!g_settings.listen.count(port)) continue;
    try {
      listeners.emplace_back(listenLoopback(port), serve);
    } catch (const std::exception& e) {
      die(kConfigError, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e.what());
    }
  }
  StatsService stats;
  std::unique_ptr<grpc::Server> server;
  if (g_settings.listen.count(kApiPort)) {
    grpc::ServerBuilder builder;
    int bound = 0;
    // Without this, gRPC would share the port with another live listener instead of failing.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(kApiPort), grpc::InsecureServerCredentials(),
                             &bound);
    builder.RegisterCallbackGenericService(&stats);
    server = builder.BuildAndStart();
    if (!server || bound == 0)
      die(kConfigError, "cannot listen on 127.0.0.1:15490: address in use or unavailable");
    g_log.write("listen " + std::to_string(kApiPort));
  }
  for (auto& [fd, serve] : listeners) {
    struct sockaddr_in a {};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    g_log.write("listen " + std::to_string(ntohs(a.sin_port)));
    std::thread(acceptLoop, std::move(fd), serve).detach();
  }

  waitUntil(exitAt);
  finish();
  return 0;
}

}  // namespace
}  // namespace vedovozi::fakecore

int main(int argc, char** argv) {
  return vedovozi::fakecore::run(argc, argv);
}
