// vedovozi-backend: keygen | serve | admin, all on one data folder.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "backend/admin.h"
#include "backend/keys.h"
#include "backend/server.h"

namespace {

using namespace vedovozi::backend;

void usage() {
  std::cerr << "usage:\n"
               "  vedovozi-backend keygen --data DIR [--force]\n"
               "  vedovozi-backend public-key --data DIR\n"
               "  vedovozi-backend serve --data DIR [--listen 127.0.0.1:8899] [--public-url URL] [--stripe "
               "on|off]\n"
               "  vedovozi-backend admin --data DIR COMMAND ...\n\n"
            << adminUsage();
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
