// The client's envelope open on hostile replies, the way ApiService reads one: decode the body text,
// parse it, open it.
// Input: one mode byte, then text.
//   mode even: the text is the reply body as it arrives;
//   mode odd:  the text is a payload sealed with the right key, so the fuzzer reaches the parse of
//              the decrypted payload, which must then equal the payload parsed directly.
#include "app/errors.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "fuzz/fuzz_support.h"
#include "wire/crypto.h"
#include "wire/envelope.h"

#include <QByteArray>
#include <QString>

using namespace vedovozi;

namespace {

DedavCrypto& crypto() {
  static DedavCrypto* c = [] {
    const wire::Bytes serverPrivate(32, 0x42);
    const wire::X25519KeyPair server = wire::x25519FromPrivate(serverPrivate);
    int counter = 0;
    auto* made = new DedavCrypto(QString::fromStdString(wire::base64Encode(server.publicKey)),
                                 [counter]() mutable { return counter++ * 37 + 11; });
    made->init();
    return made;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const bool sealed = in.byte() & 1;
  const std::string text = fuzz::expandRuns(in.rest());
  DedavCrypto& c = crypto();

  std::string body = sealed ? wire::envelope::sealText(*c._kEncBytes, text) : text;
  try {
    const QString bodyText = ApiService::_decodeBody(
        QByteArray(body.data(), static_cast<qsizetype>(body.size())), "application/json; charset=utf-8");
    const QByteArray utf8 = bodyText.toUtf8();
    const Json envelope = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
    if (envelope.is_discarded()) return 0;
    const Json payload = c.open(envelope);
    if (!payload.is_object()) fuzz::fail("open() returned something other than an object");
    if (sealed && fuzz::nestingDepth(text) <= fuzz::kComparableDepth) {
      if (payload != Json::parse(text)) fuzz::fail("the opened payload differs from the sealed one");
      compactJson(payload);
    }
  } catch (const VedovoziError&) {
    // A refused reply: what the caller expects.
  }
  return 0;
}
