// The backend's whole sealed API in-process: verification, the request log, every handler and the
// store (SQLite in a temporary folder), as a request arrives once its HTTP framing is read.
// Input: path byte, flags byte, then text.
//   path byte: one of the API paths, or a path that does not exist;
//   flags: bit 0 sends the text as the raw body (otherwise it is the payload, sealed and signed
//          correctly), bits 1-2 choose the bearer token (none, a valid one, a made-up one).
// Every answer must be a 2xx or 4xx (a 5xx is a handler failing on input it should refuse), and a
// sealed answer must open.
#include "backend/keys.h"
#include "backend/server.h"
#include "fuzz/fuzz_support.h"
#include "wire/crypto.h"
#include "wire/envelope.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

using namespace vedovozi;
namespace env = wire::envelope;

namespace {

const char* const kPaths[] = {
    "/handshake", "/auth/login", "/auth/register/start", "/auth/register/verify", "/auth/register/complete",
    "/auth/forgot", "/auth/logout", "/me", "/devices/list", "/devices/revoke", "/devices/register",
    "/servers", "/servers/nodes", "/servers/config", "/plans", "/subscription/subscribe",
    "/subscription/checkout", "/usage/report", "/no/such/path"};

struct World {
  std::filesystem::path dir;
  std::unique_ptr<backend::BackendServer> server;
  std::string token;
  wire::X25519KeyPair client = wire::x25519FromPrivate(wire::Bytes(32, 0x17));
  env::SessionKeys session;
  std::uint64_t nonce = 0;
  std::uint64_t handled = 0;

  World() {
    char tmpl[] = "/tmp/vedovozi-fuzz-api-XXXXXX";
    if (!mkdtemp(tmpl)) fuzz::fail("cannot make a data folder");
    dir = tmpl;
    backend::generateServerKey(dir);
    start();
    server->store().seedDemo();
    server->store().createUser("fuzz@example.com", "fuzz-password-1", "Fuzz User");
    signIn();
    session = env::deriveKeys(wire::x25519Shared(client.privateKey, serverPublic()), client.publicKey);
    std::atexit([] { std::filesystem::remove_all(instance().dir); });
  }

  // A fresh token: an input may have signed the last one out or revoked its device.
  void signIn() {
    auto login = server->store().login("fuzz@example.com", "fuzz-password-1",
                                       backend::DeviceFields{"fuzz-device", "Fuzz PC", "windows"});
    token = login.at("token").get<std::string>();
  }

  wire::Bytes serverPublic() const { return *wire::base64Decode(server->publicKeyB64()); }

  // The replay cache fills with every accepted nonce; a new server (same data) every so often keeps
  // it from filling over a long run, which would turn every later answer into a refusal.
  void start() {
    server.reset();
    backend::ServerOptions options;
    options.dataDir = dir;
    options.printOutbox = false;
    options.keepAlive = false;
    options.scryptN = 1u << 4;  // sign-ins cost microseconds, not 16 MB each
    // One key from one address sends every input: no per-source share may turn them all away.
    options.replay.perClientKey = options.replay.perAddress = options.replay.perBlock =
        options.replay.maxEntries;
    server = std::make_unique<backend::BackendServer>(options);
  }

  static World& instance() {
    static World* w = new World();
    return *w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  World& w = World::instance();
  if (++w.handled % 100000 == 0) w.start();
  if (w.handled % 1000 == 0) w.signIn();

  const std::string path = std::string("/api/v1") + kPaths[in.byte() % std::size(kPaths)];
  const std::uint8_t flags = in.byte();
  const bool rawBody = flags & 1;
  const std::string text = fuzz::expandRuns(in.rest());
  const std::string body = rawBody ? text : env::sealText(w.session.enc, text);

  const std::string timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  char nonce[33];
  std::snprintf(nonce, sizeof nonce, "%032llx", static_cast<unsigned long long>(++w.nonce));
  std::multimap<std::string, std::string> headers{
      {"Content-Type", "application/json"},
      {std::string(env::kHeaderKeyId), std::string(env::kKeyId)},
      {std::string(env::kHeaderClientPub), wire::base64Encode(w.client.publicKey)},
      {std::string(env::kHeaderTimestamp), timestamp},
      {std::string(env::kHeaderNonce), nonce},
      {std::string(env::kHeaderSignature), env::signature(w.session.mac, timestamp, nonce, body)}};
  switch ((flags >> 1) & 3) {
    case 1: headers.emplace("Authorization", "Bearer " + w.token); break;
    case 2: headers.emplace("Authorization", "Bearer not-a-token-" + std::string(nonce)); break;
    default: break;
  }

  auto [status, answer] = w.server->handleApiDirect(path, headers, body);
  static const bool verbose = std::getenv("VEDOVOZI_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s -> %d %.200s\n", path.c_str(), status, answer.c_str());
  if (status >= 500 && status != 503) {
    std::fprintf(stderr, "answer %d to %s: %s\n", status, path.c_str(), answer.c_str());
    fuzz::fail("a server error on client input");
  }
  auto reply = nlohmann::ordered_json::parse(answer, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) fuzz::fail("an answer that is not a JSON object");
  if (reply.contains("iv")) {
    auto iv = wire::base64Decode(reply.value("iv", ""));
    auto ct = wire::base64Decode(reply.value("ct", ""));
    if (!iv || !ct) fuzz::fail("a sealed answer with bad Base64");
    auto plain = wire::aesGcmDecrypt(w.session.enc, *iv, *ct);
    if (!plain) fuzz::fail("a sealed answer that does not open");
    auto inner = nlohmann::ordered_json::parse(wire::toString(*plain), nullptr, false);
    if (inner.is_discarded() || !inner.is_object()) fuzz::fail("a sealed answer that is not an object");
  } else if (reply.value("ok", true) != false || !reply.contains("error")) {
    fuzz::fail("a plain answer that is not an error");
  }
  return 0;
}
