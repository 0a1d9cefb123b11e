// xray-adapter: lets Debian's v2ray (4.34) stand in for the client's core in tests and the local demo.
// Started as `xray run -c FILE`, it rewrites the client's configuration into what v2ray accepts, runs
// v2ray on it, and serves the client's statistics method on the original API address by forwarding
// the raw messages to v2ray's own statistics service (the messages are the same on the wire).
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vedovozi::adapter {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int kConfigError = 23;  // what the cores use for a configuration they refuse
constexpr const char* kOurPrefix = "/xray.app.stats.command.StatsService/";
constexpr const char* kV2rayPrefix = "/v2ray.core.app.stats.command.StatsService/";

[[noreturn]] void die(int code, const std::string& message) {
  std::fprintf(stderr, "xray-adapter: %s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(code);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string findV2ray() {
  if (auto v = env("XRAY_ADAPTER_V2RAY")) return *v;
  if (auto path = env("PATH")) {
    std::istringstream in(*path);
    std::string dir;
    while (std::getline(in, dir, ':')) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/v2ray";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (::access("/usr/bin/v2ray", X_OK) == 0) return "/usr/bin/v2ray";
  die(kConfigError, "v2ray was not found (PATH, /usr/bin/v2ray); set XRAY_ADAPTER_V2RAY");
}

// A loopback port nobody listens on right now.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die(kConfigError, std::string("cannot find a free loopback port: ") + std::strerror(errno));
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Rewritten {
  std::string text;
  std::optional<std::string> apiAddress;  // where the client expects the statistics service
};

// The members v2ray 4.34 knows in "destOverride"; it refuses the whole file for any other.
bool v2rayKnowsSniffer(const ordered_json& v) {
  return v.is_string() && (v == "http" || v == "tls");
}

Rewritten rewrite(ordered_json config, uint16_t internalPort) {
  Rewritten out;
  std::string apiTag = "api";
  if (config.contains("api") && config["api"].is_object() && config["api"].contains("tag") &&
      config["api"]["tag"].is_string())
    apiTag = config["api"]["tag"].get<std::string>();
  bool hasApi = config.contains("api") && config["api"].is_object();
  if (config.contains("inbounds") && config["inbounds"].is_array()) {
    for (auto& ib : config["inbounds"]) {
      if (!ib.is_object()) continue;
      if (ib.contains("sniffing") && ib["sniffing"].is_object() && ib["sniffing"].contains("destOverride") &&
          ib["sniffing"]["destOverride"].is_array()) {
        ordered_json kept = ordered_json::array();
        for (const auto& d : ib["sniffing"]["destOverride"])
          if (v2rayKnowsSniffer(d)) kept.push_back(d);
        ib["sniffing"]["destOverride"] = kept;
      }
      if (hasApi && ib.contains("tag") && ib["tag"] == apiTag && !out.apiAddress) {
        std::string listen = ib.contains("listen") && ib["listen"].is_string()
                                 ? ib["listen"].get<std::string>()
                                 : std::string("127.0.0.1");
        if (!ib.contains("port") || !ib["port"].is_number_integer())
          die(kConfigError, "the API inbound \"" + apiTag + "\" has no integer port");
        out.apiAddress = listen + ":" + std::to_string(ib["port"].get<int>());
        ib["listen"] = "127.0.0.1";
        ib["port"] = internalPort;
      }
    }
  }
  out.text = config.dump(2);
  return out;
}

// ---- statistics forwarding --------------------------------------------------------------------

std::unique_ptr<grpc::GenericStub> g_upstream;

class ForwardReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit ForwardReactor(grpc::GenericCallbackServerContext* ctx) : _ctx(ctx) {
    const std::string& m = ctx->method();
    if (m.rfind(kOurPrefix, 0) != 0) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + m));
      return;
    }
    _method = kV2rayPrefix + m.substr(std::strlen(kOurPrefix));
    StartRead(&_request);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    // The upstream call's state outlives this reactor's view of it until its callback has returned.
    auto call = std::make_shared<Upstream>();
    auto deadline = _ctx->deadline();
    auto cap = std::chrono::system_clock::now() + std::chrono::seconds(30);
    call->ctx.set_deadline(deadline < cap ? deadline : cap);
    // v2ray may still be starting: wait for its port instead of failing at once.
    call->ctx.set_wait_for_ready(true);
    g_upstream->UnaryCall(&call->ctx, _method, grpc::StubOptions(), &_request, &call->response,
                          [this, call](grpc::Status status) {
                            if (!status.ok()) {
                              Finish(status);
                              return;
                            }
                            _response = call->response;
                            StartWriteAndFinish(&_response, grpc::WriteOptions(), grpc::Status::OK);
                          });
  }

  void OnDone() override { delete this; }

 private:
  struct Upstream {
    grpc::ClientContext ctx;
    grpc::ByteBuffer response;
  };
  grpc::GenericCallbackServerContext* _ctx;
  std::string _method;
  grpc::ByteBuffer _request, _response;
};

class ForwardService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new ForwardReactor(ctx);
  }
};

// ---- the v2ray process ------------------------------------------------------------------------

pid_t g_child = -1;

[[noreturn]] void dieBy(int sig) {
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Ends the way v2ray ended: its exit code, or death by its signal.
[[noreturn]] void endLike(int status) {
  std::fflush(stderr);
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  dieBy(WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
}

// Stops v2ray (SIGTERM, then SIGKILL after a grace period) and returns its wait status.
int stopChild(const sigset_t& waitSet) {
  ::kill(g_child, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(g_child, &status, WNOHANG);
    if (r == g_child) return status;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(g_child, SIGKILL);
      ::waitpid(g_child, &status, 0);
      return status;
    }
    timespec ts{0, 50 * 1000 * 1000};
    ::sigtimedwait(&waitSet, nullptr, &ts);
  }
}

int run(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "run") != 0 ||
      (std::strcmp(argv[2], "-c") && std::strcmp(argv[2], "-config")))
    die(kConfigError, "usage: xray run -c FILE");
  // A test or demo client that dies must not leave a core holding the fixed ports behind it.
  // XRAY_ADAPTER_OUTLIVE_PARENT=1 (the crash tests) turns this off, so that the adapter outlives
  // its parent like the real core; v2ray still ends with the adapter.
  if (env("XRAY_ADAPTER_OUTLIVE_PARENT") != std::optional<std::string>("1")) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) die(kConfigError, std::string("cannot read the configuration ") + argv[3]);
  std::stringstream ss;
  ss << in.rdbuf();
  ordered_json config = ordered_json::parse(ss.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object())
    die(kConfigError, std::string("the configuration is not a JSON object: ") + argv[3]);

  uint16_t internalPort = freePort();
  if (auto p = env("XRAY_ADAPTER_API_PORT")) internalPort = static_cast<uint16_t>(std::atoi(p->c_str()));
  Rewritten rw = rewrite(std::move(config), internalPort);
  if (auto keep = env("XRAY_ADAPTER_KEEP_CONFIG")) {
    std::ofstream out(*keep, std::ios::binary | std::ios::trunc);
    out << rw.text;
  }

  // The rewritten file holds node credentials: it lives in memory only and vanishes with us.
  int memfd = ::memfd_create("xray-adapter-config.json", 0);
  if (memfd < 0 || ::write(memfd, rw.text.data(), rw.text.size()) != static_cast<ssize_t>(rw.text.size()))
    die(kConfigError, std::string("cannot hold the rewritten configuration: ") + std::strerror(errno));
  std::string configPath = "/dev/fd/" + std::to_string(memfd);
  std::string v2ray = findV2ray();

  sigset_t handled;
  ::sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaddset(&handled, s);
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  pid_t parent = ::getpid();
  g_child = ::fork();
  if (g_child < 0) die(kConfigError, std::string("fork: ") + std::strerror(errno));
  if (g_child == 0) {
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    // v2ray must not outlive an adapter that was killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // v2ray reports everything, its refusals included, on standard output; the client reads the
    // core's standard error.
    ::dup2(2, 1);
    std::vector<std::string> args = {v2ray, "-config", configPath};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv(v2ray.c_str(), cargs.data());
    std::fprintf(stderr, "xray-adapter: cannot start %s: %s\n", v2ray.c_str(), std::strerror(errno));
    ::_exit(kConfigError);
  }
  ::close(memfd);

  ForwardService service;
  std::unique_ptr<grpc::Server> server;
  if (rw.apiAddress) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    g_upstream = std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(internalPort), grpc::InsecureChannelCredentials(), args));
    grpc::ServerBuilder builder;
    int bound = 0;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(*rw.apiAddress, grpc::InsecureServerCredentials(), &bound);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
    if (!server || bound == 0) {
      std::fprintf(stderr, "xray-adapter: cannot listen on %s for the statistics service\n",
                   rw.apiAddress->c_str());
      stopChild(handled);
      std::fflush(stderr);
      ::_exit(kConfigError);
    }
  }

  while (true) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;
    int status = 0;
    if (sig == SIGCHLD) {
      if (::waitpid(g_child, &status, WNOHANG) == g_child) endLike(status);
      continue;
    }
    // Terminated ourselves: take v2ray down, then end by the same signal.
    stopChild(handled);
    dieBy(sig);
  }
}

}  // namespace
}  // namespace vedovozi::adapter

int main(int argc, char** argv) {
  return vedovozi::adapter::run(argc, argv);
}
