// Debian's chromium driven through chromedriver's W3C WebDriver HTTP interface on loopback, for
// tests that pay on the backend's local payment page as a person would. No npm, no download.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_env.h"

// Handed to posix_spawn so that chromedriver, and the browser it starts, inherit this process's
// environment with the sandboxed HOME and TMPDIR.
extern char** environ;

namespace vedovozi::test {

namespace fs = std::filesystem;

inline std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry means the current folder. Folders can carry the execute bit too, hence
    // the extra check for a regular file.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

// chromedriver as a child process, spoken to over its W3C WebDriver HTTP interface on loopback.
class WebDriver {
 public:
  using Json = nlohmann::json;

  // Starts the driver, waits for it and opens a browser session. The constructor reports failure
  // through started(), which callers check before using the page methods: these need both the HTTP
  // client and a session id.
  WebDriver(const std::string& driver, const std::string& browser, const fs::path& workDir) {
    _port = freeLoopbackPort();
    std::string portArg = "--port=" + std::to_string(_port);
    std::string logArg = "--log-path=" + (workDir / "chromedriver.log").string();
    std::vector<std::string> args = {driver, portArg, "--allowed-ips=127.0.0.1", logArg};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change until the process has
    // been spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, driver.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      _pid = -1;
      return;
    }
    _http = std::make_unique<httplib::Client>("127.0.0.1", _port);
    _http->set_connection_timeout(2);
    _http->set_read_timeout(60);
    // Up to 100 polls with 100 ms between them, about 10 seconds. If the driver is still not
    // ready, the session request below fails and its reply ends up in _error.
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Json chromeArgs =
        Json::array({"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + (workDir / "profile").string()});
    // The sandbox needs user namespaces that root in a container does not get.
    if (::geteuid() == 0) chromeArgs.push_back("--no-sandbox");
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "chrome"},
                     {"goog:chromeOptions", {{"binary", browser}, {"args", chromeArgs}}}}}}}};
    Json reply = post("/session", caps);
    if (reply.contains("value") && reply["value"].contains("sessionId"))
      _session = reply["value"]["sessionId"].get<std::string>();
    else
      _error = reply.dump();
  }

  // The session is closed first so that the driver can shut its browser down. The driver then gets
  // SIGTERM and about 5 seconds (50 waits of 100 ms) before SIGKILL.
  ~WebDriver() {
    if (_http && !_session.empty()) _http->Delete(("/session/" + _session).c_str());
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Zero means the child is still running. If the loop has already reaped it, waitpid returns
      // -1 here and no signal goes to a process id that may have been reused.
      if (::waitpid(_pid, &status, WNOHANG) == 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
      }
    }
  }

  bool started() const { return !_session.empty(); }
  const std::string& error() const { return _error; }

  void open(const std::string& url) { post(path("/url"), {{"url", url}}); }

  std::optional<std::string> element(const std::string& css) {
    Json r = post(path("/element"), {{"using", "css selector"}, {"value", css}});
    if (!r.contains("value") || !r["value"].is_object() || r["value"].empty() || r["value"].contains("error"))
      return std::nullopt;
    // WebDriver returns the element as an object with one fixed key whose value is the id, so the
    // first member is taken without naming the key.
    return r["value"].begin().value().get<std::string>();
  }

  // A missing element and a failed request both give an empty string, which lets waitForText
  // simply try again.
  std::string text(const std::string& css) {
    auto id = element(css);
    if (!id) return {};
    auto res = _http->Get(path("/element/" + *id + "/text").c_str());
    if (!res) return {};
    Json j = Json::parse(res->body, nullptr, false);
    return j.is_object() && j["value"].is_string() ? j["value"].get<std::string>() : std::string();
  }

  bool click(const std::string& css) {
    auto id = element(css);
    if (!id) return false;
    Json r = post(path("/element/" + *id + "/click"), Json::object());
    // A successful click answers with a null value, an error with an object.
    return r.contains("value") && r["value"].is_null();
  }

  // Waits until the element's text contains `needle` (bounded).
  bool waitForText(const std::string& css, const std::string& needle, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The limit is checked between polls, so one slow request can run past it. Each poll looks the
    // element up again and so copes with a page that replaces it.
    while (std::chrono::steady_clock::now() < end) {
      if (text(css).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  bool ready() {
    auto res = _http->Get("/status");
    // Until the driver listens, the connection fails and there is no response.
    if (!res) return false;
    Json j = Json::parse(res->body, nullptr, false);
    return j.is_object() && j["value"].value("ready", false);
  }

  std::string path(const std::string& tail) const { return "/session/" + _session + tail; }

  Json post(const std::string& p, const Json& body) {
    auto res = _http->Post(p.c_str(), body.dump(), "application/json");
    // Transport errors and replies that are not JSON become objects without "value". Callers treat
    // them as failures, and the constructor can show them as its error text.
    if (!res) return Json{{"transport_error", httplib::to_string(res.error())}};
    Json j = Json::parse(res->body, nullptr, false);
    return j.is_discarded() ? Json{{"raw", res->body}} : j;
  }

  pid_t _pid = -1;
  int _port = 0;
  std::unique_ptr<httplib::Client> _http;
  std::string _session;
  std::string _error;
};

}  // namespace vedovozi::test
