/*
 * Runs the reference backend inside the test process, on a temporary data folder of its own, and
 * lets a test steer and observe it. Construction puts the server keys in the folder, builds the
 * server, sets up the store and only then opens the port; destruction stops the server before the
 * folder goes. A test acts through direct calls on the store, and sees results through the
 * requests the server recorded and the text files in the folder's outbox. Queued faults are shared
 * with the server's request handling, so one mutex guards them.
 */
#include "tests/support/backend_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "backend/keys.h"
#include "backend/server.h"
#include "backend/store.h"
#include "backend/util.h"

namespace vedovozi::test {

namespace fs = std::filesystem;

namespace {

// mkdtemp() writes the chosen name over the six X's, so it gets a writable, null-terminated copy
// of the pattern. The folder already exists when the name is returned.
std::string makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "vedovozi-backend-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary data folder");
  return buf.data();
}

// Outbox messages for one address, newest first.
std::vector<std::string> outboxMessages(const std::string& dataDir, const std::string& email) {
  std::string normalised = backend::normaliseEmail(email);
  std::string suffix = "-" + backend::fileSafe(normalised) + ".txt";
  std::vector<fs::path> files;
  fs::path dir = fs::path(dataDir) / "outbox";
  if (!fs::exists(dir)) return {};
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The suffix alone can also fit a longer address that ends in a hyphen and this one
    // ("ann-bob..." for "bob..."), so this only narrows the choice; the "To:" line below decides.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(e.path());
  }
  // Newest first holds because the names are compared as text in descending order, which relies on
  // their leading part growing with time.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // rfind() with position 0 tests only the start of the text, so a "To:" line quoted further
    // down does not count.
    if (text.rfind("To: " + normalised + "\n", 0) == 0) out.push_back(text);
  }
  return out;
}

std::string accountId(backend::Store& store, const std::string& email) {
  std::string normalised = backend::normaliseEmail(email);
  for (const auto& a : store.listAccounts())
    if (a["email"] == normalised) return a["id"].get<std::string>();
  throw std::runtime_error("no account " + email);
}

}  // namespace

BackendFixture::BackendFixture(BackendOptions options) : _dataDir(makeTempDir()) {
  if (options.serverKeyDir.empty()) {
    backend::generateServerKey(_dataDir);
  } else {
    namespace fs = std::filesystem;
    for (const char* name : {"server_x25519.key", "server_x25519.pub"})
      fs::copy_file(fs::path(options.serverKeyDir) / name, fs::path(_dataDir) / name,
                    fs::copy_options::overwrite_existing);
  }
  backend::ServerOptions so;
  so.dataDir = _dataDir;
  so.printOutbox = options.printOutbox;
  so.recordRequests = options.recordRequests;
  so.keepAlive = false;  // so the destructor never waits for a client's idle connection
  // Runs after the fixture's own settings and so can override them. dataDir has to stay as it is:
  // the outbox is read from _dataDir.
  if (options.tune) options.tune(so);
  _server = std::make_unique<backend::BackendServer>(so);
  if (options.stripeEnabled) _server->store().setStripeEnabled(true);
  if (options.seedDemo) _server->store().seedDemo();
  // Installed before start(), so that even the first request meets the queued faults. It captures
  // this, which ties the server to a fixture that stays in place.
  _server->setFaultProvider([this](const std::string& apiPath) -> std::optional<backend::ResponseOverride> {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _faults.find(apiPath);
    if (it == _faults.end() || it->second.empty()) return std::nullopt;
    Fault& f = it->second.front();
    backend::ResponseOverride o{f.status, f.body, f.sealBody, f.bodyPrefix, f.contentType, f.delay};
    // With times 2 the first request leaves 1 and the second reaches 0 and removes the fault,
    // letting the next in the queue take over. A negative count is never lowered, so that fault
    // stays in front until clearFaults(). The override is copied beforehand because f dies with
    // the removal.
    if (f.times > 0 && --f.times == 0) it->second.pop_front();
    return o;
  });
  // Port 0 lets the system pick a free one; the result is the port baseUrl() reports.
  _port = _server->start("127.0.0.1", 0);
}

BackendFixture::~BackendFixture() {
  _server->stop();
  _server.reset();
  if (!std::getenv("VEDOVOZI_KEEP_BACKEND_DATA")) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(_dataDir, ec);
  }
}

std::string BackendFixture::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(_port);
}
int BackendFixture::port() const {
  return _port;
}
std::string BackendFixture::serverPublicKeyB64() const {
  return _server->publicKeyB64();
}
std::string BackendFixture::dataDir() const {
  return _dataDir;
}
backend::Store& BackendFixture::store() const {
  return _server->store();
}
backend::BackendServer& BackendFixture::server() const {
  return *_server;
}

void BackendFixture::injectFault(const std::string& apiPath, Fault fault) {
  // A count of 0 would never be lowered or removed by the provider and would act like -1, so it is
  // not queued.
  if (fault.times == 0) return;
  std::lock_guard<std::mutex> lock(_mutex);
  _faults[apiPath].push_back(std::move(fault));
}

void BackendFixture::clearFaults() {
  std::lock_guard<std::mutex> lock(_mutex);
  _faults.clear();
}

int BackendFixture::requestCount(const std::string& apiPath) const {
  return _server->requestCount(apiPath);
}

std::string BackendFixture::lastRequestBody(const std::string& apiPath) const {
  auto r = _server->recorded(apiPath);
  return r ? r->body : std::string();
}

std::map<std::string, std::string> BackendFixture::lastRequestHeaders(const std::string& apiPath) const {
  auto r = _server->recorded(apiPath);
  return r ? r->headers : std::map<std::string, std::string>();
}

std::string BackendFixture::lastRequestPayload(const std::string& apiPath) const {
  auto r = _server->recorded(apiPath);
  return r ? r->payload : std::string();
}

std::string BackendFixture::createUser(const std::string& email, const std::string& password,
                                       const std::string& fullName) {
  return store().createUser(email, password, fullName);
}

// Messages without a code are passed over, so a later reset mail does not hide an earlier code.
std::optional<std::string> BackendFixture::latestCode(const std::string& email) const {
  static const std::regex re("code: ([0-9]{6})");
  for (const auto& text : outboxMessages(_dataDir, email)) {
    std::smatch m;
    if (std::regex_search(text, m, re)) return m[1].str();
  }
  return std::nullopt;
}

std::optional<std::string> BackendFixture::latestResetLink(const std::string& email) const {
  // The token ends at the first character outside its set, so a full stop after the link is not
  // captured.
  static const std::regex re("(http://[^\\s]+/reset/[A-Za-z0-9_-]+)");
  for (const auto& text : outboxMessages(_dataDir, email)) {
    std::smatch m;
    if (std::regex_search(text, m, re)) return m[1].str();
  }
  return std::nullopt;
}

std::string BackendFixture::activateSubscription(const std::string& email, const std::string& planId,
                                                 const std::string& period) {
  return store().activateSubscription(email, planId, period)["id"].get<std::string>();
}

std::string BackendFixture::requestSubscription(const std::string& email, const std::string& planId,
                                                const std::string& period) {
  // The store wants an account id rather than an address; accountId() throws when there is no such
  // account.
  backend::AuthContext auth{accountId(store(), email), ""};
  return store().subscribe(auth, planId, period)["subscription"]["id"].get<std::string>();
}

void BackendFixture::cancelSubscription(const std::string& email) {
  store().cancelSubscription(email);
}
void BackendFixture::seedDemo() {
  store().seedDemo();
}
void BackendFixture::setStripeEnabled(bool enabled) {
  store().setStripeEnabled(enabled);
}

Usage BackendFixture::accountUsage(const std::string& email) const {
  auto u = store().accountUsage(email);
  return {u.up, u.down};
}

Usage BackendFixture::deviceUsage(const std::string& email, const std::string& deviceId) const {
  auto u = store().deviceUsage(email, deviceId);
  return {u.up, u.down};
}

void BackendFixture::advanceClock(std::chrono::seconds by) {
  store().advanceClock(by.count());
}

}  // namespace vedovozi::test
