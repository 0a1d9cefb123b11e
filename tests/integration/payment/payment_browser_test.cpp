// The payment flow as a person meets it: the checkout link opens in a real (headless) browser,
// the "Pay" button is pressed, and the account then shows the subscription as active.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace vedovozi::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

// chromedriver as a child process, spoken to over its W3C WebDriver HTTP interface on loopback.
class WebDriver {
 public:
  WebDriver(const std::string& driver, const std::string& browser, const fs::path& workDir) {
    _port = freeLoopbackPort();
    std::string portArg = "--port=" + std::to_string(_port);
    std::string logArg = "--log-path=" + (workDir / "chromedriver.log").string();
    std::vector<std::string> args = {driver, portArg, "--allowed-ips=127.0.0.1", logArg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, driver.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      _pid = -1;
      return;
    }
    _http = std::make_unique<httplib::Client>("127.0.0.1", _port);
    _http->set_connection_timeout(2);
    _http->set_read_timeout(60);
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

  ~WebDriver() {
    if (_http && !_session.empty()) _http->Delete(("/session/" + _session).c_str());
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    return r["value"].begin().value().get<std::string>();
  }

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
    return r.contains("value") && r["value"].is_null();
  }

  // Waits until the element's text contains `needle` (bounded).
  bool waitForText(const std::string& css, const std::string& needle, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (text(css).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  bool ready() {
    auto res = _http->Get("/status");
    if (!res) return false;
    Json j = Json::parse(res->body, nullptr, false);
    return j.is_object() && j["value"].value("ready", false);
  }

  std::string path(const std::string& tail) const { return "/session/" + _session + tail; }

  Json post(const std::string& p, const Json& body) {
    auto res = _http->Post(p.c_str(), body.dump(), "application/json");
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

TEST(PaymentBrowserTest, PayButtonActivatesTheSubscription) {
  auto browser = onPath("chromium");
  auto driver = onPath("chromedriver");
  if (!browser || !driver)
    GTEST_SKIP() << "chromium and chromedriver are not on PATH (Debian packages chromium, chromium-driver; "
                    "scripts/setup.sh installs them)";

  BackendFixture fx(BackendOptions{.stripeEnabled = true, .seedDemo = true});
  fx.createUser("payer@example.com", "payer-password", "Payer");
  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
  std::string token =
      client.call("/auth/login", {{"email", "payer@example.com"}, {"password", "payer-password"}})
          .payload["token"];
  auto sub = client.call("/subscription/subscribe", {{"plan_id", "standard"}, {"period", "yearly"}}, token);
  ASSERT_TRUE(sub.ok()) << sub.payload.dump();
  auto checkout =
      client.call("/subscription/checkout", {{"subscription_id", sub.payload["subscription"]["id"]}}, token);
  ASSERT_TRUE(checkout.ok()) << checkout.payload.dump();
  const std::string url = checkout.payload["checkout_url"];

  fs::path work = fs::temp_directory_path() / ("payment-browser-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  {
    WebDriver web(*driver, *browser, work);
    ASSERT_TRUE(web.started()) << "chromium did not start: " << web.error();
    web.open(url);
    ASSERT_TRUE(web.waitForText("#status", "Complete your purchase", std::chrono::seconds(20)));
    EXPECT_EQ(web.text("#plan"), "Standard");
    EXPECT_EQ(web.text("#period"), "Year");
    EXPECT_EQ(web.text("#amount"), "57.50 EUR");
    EXPECT_TRUE(client.call("/me", SealedClient::Json::object(), token).payload["subscription"].is_null());

    ASSERT_TRUE(web.click("#pay"));
    EXPECT_TRUE(web.waitForText("#status", "Payment received", std::chrono::seconds(20)));
  }
  fs::remove_all(work);

  auto me = client.call("/me", SealedClient::Json::object(), token);
  ASSERT_TRUE(me.ok());
  ASSERT_TRUE(me.payload["subscription"].is_object()) << me.payload.dump();
  EXPECT_EQ(me.payload["subscription"]["status"], "active");
  EXPECT_EQ(me.payload["subscription"]["plan_name"], "Standard");
  EXPECT_EQ(me.payload["subscription"]["period"], "yearly");
  EXPECT_TRUE(me.payload["pending_subscription"].is_null());
}

}  // namespace
}  // namespace vedovozi::test
