// The backend's request verification (Protocol::open): signature headers, replay window, envelope,
// payload.
// Input: one mode byte, then text.
//   mode 0: the text is "key id\nclient key\ntimestamp\nnonce\nsignature\nbody"; a missing line is a
//           missing header;
//   mode 1: the text is the body, sent with correct headers signed over it;
//   mode 2: the text is the payload, sealed and signed correctly: it must open to exactly itself
//           when it is a JSON object, and be refused with a plain error otherwise.
#include "backend/protocol.h"
#include "fuzz/fuzz_support.h"
#include "wire/crypto.h"
#include "wire/envelope.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace vedovozi;
namespace env = wire::envelope;

namespace {

constexpr std::int64_t kNow = 1760000000;

struct Keys {
  wire::Bytes serverPrivate = wire::Bytes(32, 0x42);
  wire::X25519KeyPair client = wire::x25519FromPrivate(wire::Bytes(32, 0x17));
  std::string clientPubB64 = wire::base64Encode(client.publicKey);
  env::SessionKeys session = env::deriveKeys(
      wire::x25519Shared(client.privateKey, wire::x25519FromPrivate(serverPrivate).publicKey),
      client.publicKey);
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

std::vector<std::string_view> lines(std::string_view text, std::size_t most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  out.push_back(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const int mode = in.byte() % 3;
  const Keys& k = keys();
  // A fresh cache per input: each input is judged alone, whatever ran before it.
  backend::Protocol protocol(k.serverPrivate);

  backend::SignedHeaders h;
  std::string body;
  std::string payloadText;
  if (mode == 0) {
    auto parts = lines(in.rest(), 6);
    std::optional<std::string>* fields[] = {&h.keyId, &h.clientPub, &h.timestamp, &h.nonce, &h.signature};
    for (std::size_t i = 0; i < 5 && i < parts.size(); ++i) *fields[i] = std::string(parts[i]);
    if (parts.size() == 6) body = std::string(parts[5]);
  } else {
    if (mode == 1) {
      body = fuzz::expandRuns(in.rest());
    } else {
      payloadText = fuzz::expandRuns(in.rest());
      body = env::sealText(k.session.enc, payloadText);
    }
    h.keyId = std::string(env::kKeyId);
    h.clientPub = k.clientPubB64;
    h.timestamp = std::to_string(kNow);
    h.nonce = "00112233445566778899aabbccddeeff";
    h.signature = env::signature(k.session.mac, *h.timestamp, *h.nonce, body);
  }

  try {
    backend::Protocol::Opened opened = protocol.open(h, body, "127.0.0.1", kNow);
    if (!opened.payload.is_object()) fuzz::fail("open() accepted a payload that is not an object");
    if (opened.keys.enc != k.session.enc && mode != 0) fuzz::fail("open() derived other keys");
    if (mode == 2 && fuzz::nestingDepth(payloadText) <= fuzz::kComparableDepth &&
        opened.payload != nlohmann::ordered_json::parse(payloadText))
      fuzz::fail("the opened payload differs from the sealed one");
  } catch (const backend::ProtocolError& e) {
    if (e.status < 400 || e.status > 599 || e.code.empty() || e.message.empty())
      fuzz::fail("a refusal without a status, code or message");
    // Plain, shallow objects of ordinary size are what every client sends: they must open.
    if (mode == 2 && payloadText.size() <= 65536 && payloadText.find('{') == 0 &&
        fuzz::nestingDepth(payloadText) <= 32 && nlohmann::ordered_json::accept(payloadText))
      fuzz::fail("a correctly sealed object was refused");
  }
  return 0;
}
