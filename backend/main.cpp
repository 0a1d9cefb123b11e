// vedovozi-backend: keygen | serve | admin, all on one data folder.
#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "backend/admin.h"
#include "backend/keys.h"
#include "backend/server.h"

namespace {

using namespace vedovozi::backend;


// Every limit a serve flag can change, with its default. The per-address ones assume clients
// connect from their own addresses; behind a proxy that hides them, raise those.
struct LimitFlag {
  const char* name;
  const char* meaning;
  std::function<void(ServerOptions&, long long)> set;
  std::function<long long(const ServerOptions&)> get;
};

const std::vector<LimitFlag>& limitFlags() {
  static const std::vector<LimitFlag> flags = {
      {"connections-per-address", "open connections one client address may hold",
       [](ServerOptions& o, long long v) {
         o.connections.maxConnectionsPerAddress = static_cast<std::size_t>(v);
       },
       [](const ServerOptions& o) { return static_cast<long long>(o.connections.maxConnectionsPerAddress); }},
      {"connections-per-block", "open connections one /24 or /64 may hold",
       [](ServerOptions& o, long long v) {
         o.connections.maxConnectionsPerBlock = static_cast<std::size_t>(v);
       },
       [](const ServerOptions& o) { return static_cast<long long>(o.connections.maxConnectionsPerBlock); }},
      {"connections", "open connections in all; keep it below workers",
       [](ServerOptions& o, long long v) { o.connections.maxConnections = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.connections.maxConnections); }},
      {"head-bytes", "bytes of one request's line and header fields (then 431)",
       [](ServerOptions& o, long long v) { o.connections.maxHeadBytes = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.connections.maxHeadBytes); }},
      {"header-fields", "header fields of one request (then 431)",
       [](ServerOptions& o, long long v) { o.connections.maxHeaderFields = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.connections.maxHeaderFields); }},
      {"request-deadline-ms", "time to receive one request's head and body",
       [](ServerOptions& o, long long v) { o.connections.requestDeadline = std::chrono::milliseconds(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.connections.requestDeadline.count()); }},
      {"workers", "threads handling connections",
       [](ServerOptions& o, long long v) { o.connections.workerThreads = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.connections.workerThreads); }},
      {"sign-in-failures-per-account", "wrong passwords in a row before an account is locked",
       [](ServerOptions& o, long long v) { o.rates.signInFailuresPerAccount = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.signInFailuresPerAccount); }},
      {"sign-in-lock-seconds", "first lock; doubles with each further miss, up to the longest lock",
       [](ServerOptions& o, long long v) { o.rates.signInLockSeconds = v; },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.signInLockSeconds); }},
      {"sign-ins-per-address", "sign-in attempts per address per 10 minutes",
       [](ServerOptions& o, long long v) { o.rates.signInAttemptsPerAddress = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.signInAttemptsPerAddress); }},
      {"sign-in-max-lock-seconds", "longest lock after wrong passwords",
       [](ServerOptions& o, long long v) { o.rates.signInMaxLockSeconds = v; },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.signInMaxLockSeconds); }},
      {"sign-in-failures-per-address", "failed or lock-refused sign-ins per address per hour",
       [](ServerOptions& o, long long v) { o.rates.signInFailuresPerAddress = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.signInFailuresPerAddress); }},
      {"sign-in-failures-global", "wrong passwords on the whole service per 10 minutes",
       [](ServerOptions& o, long long v) { o.rates.signInFailuresGlobal = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.signInFailuresGlobal); }},
      {"tracked-keys", "keys per in-memory rate counter table",
       [](ServerOptions& o, long long v) { o.rates.trackedKeys = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.trackedKeys); }},
      {"code-guesses-per-address", "wrong registration codes per address per hour",
       [](ServerOptions& o, long long v) { o.rates.codeGuessesPerAddress = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.codeGuessesPerAddress); }},
      {"mails-per-address", "code and reset mails requested per address per hour",
       [](ServerOptions& o, long long v) { o.rates.mailsPerAddress = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.mailsPerAddress); }},
      {"mails-per-recipient", "code and reset mails per recipient per hour",
       [](ServerOptions& o, long long v) { o.rates.mailsPerRecipient = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.rates.mailsPerRecipient); }},
      {"new-devices-per-day", "devices an account may add in 24 hours",
       [](ServerOptions& o, long long v) { o.newDevicesPerDay = static_cast<int>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.newDevicesPerDay); }},
      {"replay-cache", "remembered request nonces; when full, new requests get 503",
       [](ServerOptions& o, long long v) { o.replay.maxEntries = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.replay.maxEntries); }},
      {"replay-per-client-key", "nonces one client key may hold in the replay cache (then 429)",
       [](ServerOptions& o, long long v) { o.replay.perClientKey = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.replay.perClientKey); }},
      {"replay-per-address", "nonces one client address may hold in the replay cache (then 429)",
       [](ServerOptions& o, long long v) { o.replay.perAddress = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.replay.perAddress); }},
      {"replay-per-block", "nonces one /24 or /64 may hold in the replay cache (then 429)",
       [](ServerOptions& o, long long v) { o.replay.perBlock = static_cast<std::size_t>(v); },
       [](const ServerOptions& o) { return static_cast<long long>(o.replay.perBlock); }},
  };
  return flags;
}

std::string limitUsage() {
  ServerOptions defaults;
  std::string text = "serve limits (--limit NAME=VALUE, whole numbers above 0):\n";
  for (const auto& f : limitFlags())
    text += "  " + std::string(f.name) + " (default " + std::to_string(f.get(defaults)) + "): " + f.meaning + "\n";
  return text;
}

// "name=value" onto the options; false (with a message) when either part is wrong.
bool applyLimit(ServerOptions& options, const std::string& flag) {
  auto eq = flag.find('=');
  std::string name = flag.substr(0, eq);
  for (const auto& f : limitFlags()) {
    if (name != f.name) continue;
    std::string value = eq == std::string::npos ? "" : flag.substr(eq + 1);
    bool digits = !value.empty() && value.size() <= 12 &&
                  value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoll(value) <= 0) {
      std::cerr << "--limit " << name << " takes a whole number above 0\n";
      return false;
    }
    f.set(options, std::stoll(value));
    return true;
  }
  std::cerr << "unknown limit \"" << name << "\"\n" << limitUsage();
  return false;
}

void usage() {
  std::cerr << "usage:\n"
               "  vedovozi-backend keygen --data DIR [--force]\n"
               "  vedovozi-backend public-key --data DIR\n"
               "  vedovozi-backend serve --data DIR [--listen 127.0.0.1:8899] [--public-url URL] [--stripe "
               "on|off]\n"
               "                         [--limit NAME=VALUE]...   (see below)\n"
               "  vedovozi-backend admin --data DIR COMMAND ...\n\n"
            << adminUsage() << "\n" << limitUsage();
}

BackendServer* g_server = nullptr;

void onSignal(int) {
  if (g_server) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    usage();
    return args.empty() ? 2 : 0;
  }
  std::string cmd = args[0];
  std::string data, listen = "127.0.0.1:8899", publicUrl, stripe;
  std::vector<std::string> limits;
  bool force = false;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << args[i] << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    // Options of the admin command itself are passed on untouched.
    if (args[i] == "--data" && data.empty())
      data = value();
    else if (cmd != "admin" && args[i] == "--listen")
      listen = value();
    else if (cmd != "admin" && args[i] == "--public-url")
      publicUrl = value();
    else if (cmd != "admin" && args[i] == "--stripe")
      stripe = value();
    else if (cmd == "serve" && args[i] == "--limit")
      limits.push_back(value());
    else if (cmd == "keygen" && args[i] == "--force")
      force = true;
    else
      rest.push_back(args[i]);
  }
  if (data.empty()) {
    std::cerr << "--data DIR is required\n";
    usage();
    return 2;
  }
  try {
    if (cmd == "keygen") {
      std::cout << generateServerKey(data, force).publicKeyB64() << std::endl;
      return 0;
    }
    if (cmd == "public-key") {
      std::cout << loadServerKey(data).publicKeyB64() << std::endl;
      return 0;
    }
    if (cmd == "admin") {
      Store store(data, Store::Options{});
      return runAdmin(store, rest, std::cout, std::cerr);
    }
    if (cmd == "serve") {
      auto colon = listen.rfind(':');
      if (colon == std::string::npos) {
        std::cerr << "--listen takes HOST:PORT\n";
        return 2;
      }
      ServerOptions options;
      options.dataDir = data;
      options.publicBaseUrl = publicUrl;
      if (stripe == "on")
        options.stripeOverride = true;
      else if (stripe == "off")
        options.stripeOverride = false;
      else if (!stripe.empty()) {
        std::cerr << "--stripe takes on or off\n";
        return 2;
      }
      for (const auto& l : limits)
        if (!applyLimit(options, l)) return 2;
      BackendServer server(options);
      int port = server.bind(listen.substr(0, colon), std::stoi(listen.substr(colon + 1)));
      g_server = &server;
      std::signal(SIGINT, onSignal);
      std::signal(SIGTERM, onSignal);
      std::cout << "vedovozi-backend: listening on " << listen.substr(0, colon) << ":" << port << " (key "
                << server.publicKeyB64() << ")" << std::endl;
      server.listen();
      g_server = nullptr;
      std::cout << "vedovozi-backend: stopped" << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "vedovozi-backend " << cmd << ": " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "unknown command " << cmd << "\n";
  usage();
  return 2;
}
