// The envelope and the signed header set, checked against values computed by an independent
// implementation (Python "cryptography") and against a server side built from the wire primitives.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/services/crypto_service.h"
#include "wire/crypto.h"
#include "wire/envelope.h"

#include <QDateTime>
#include <QRegularExpression>

#include <functional>

namespace vedovozi {
namespace {

using wire::Bytes;

// RFC 7748 section 6.1: Bob's key is the server, Alice's private key is the client's seed.
const Bytes kServerPrivate =
    *wire::hexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
// Passed in as the first random bytes, it makes init() arrive at a known key pair, and so at known
// session keys.
const Bytes kClientSeed =
    *wire::hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// The public half of kServerPrivate. 32 bytes give 44 Base64 characters, one of them padding.
const QString kServerPubB64 = QStringLiteral("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");

// Hands out the given bytes in order, then zeros.
DedavCrypto::RandomByteSource scripted(Bytes bytes) {
  // The position sits behind a shared pointer, so copies of the returned function continue one
  // common sequence instead of each starting again at the first byte.
  auto state = std::make_shared<std::pair<Bytes, std::size_t>>(std::move(bytes), 0);
  return [state] { return state->second < state->first.size() ? state->first[state->second++] : 0; };
}

// Joins the parts in the order given, which matters for scripted(): the bytes are consumed in that
// order.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// range(100, 3) gives 100, 101, 102. The cast wraps values above 255.
Bytes range(int from, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
  return out;
}

// What the backend does with a request: derive the keys from the client's public key.
wire::envelope::SessionKeys serverKeys(const DedavCrypto& client) {
  // Uses just the server's private key and the public key the client sends, never the client's own
  // secrets. Agreement between both sides therefore shows that the derivation matches.
  const Bytes clientPub = *wire::base64Decode(client.clientPubB64().toStdString());
  return wire::envelope::deriveKeys(wire::x25519Shared(kServerPrivate, clientPub), clientPub);
}

// Turns the outcome into one string, so a table can compare kind and text together.
// CryptoException is caught first to keep its own prefix; another VedovoziError becomes "other:
// ...". Exceptions of further types pass through and fail the test.
std::string message(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptoException& e) {
    return "CryptoException: " + e.message().toStdString();
  } catch (const VedovoziError& e) {
    return "other: " + e.text().toStdString();
  }
  return "no error";
}

class CryptoTest : public ::testing::Test {
 protected:
  // init() has to run before serverKeys(), because the client's public key is empty until then.
  // The keys belong to this one init(); a second call on `crypto` would leave them out of date.
  void SetUp() override {
    serverPub = QString::fromStdString(wire::base64Encode(wire::x25519FromPrivate(kServerPrivate).publicKey));
    crypto = std::make_unique<DedavCrypto>(serverPub);
    crypto->init();
    keys = serverKeys(*crypto);
  }

  // An envelope sealed by "the server" around arbitrary plaintext bytes.
  Json serverSeal(std::string_view plaintext, Bytes iv = range(1, 12)) const {
    // The fixed default nonce, bytes 1 to 12, makes the envelope the same for the same keys and
    // text. The result holds the ciphertext followed by the 16-byte tag.
    Bytes ct = wire::aesGcmEncrypt(keys.enc, iv, wire::toBytes(plaintext));
    return Json{{"v", 1}, {"iv", wire::base64Encode(iv)}, {"ct", wire::base64Encode(ct)}};
  }

  QString serverPub;
  std::unique_ptr<DedavCrypto> crypto;
  wire::envelope::SessionKeys keys;
};

TEST(CryptoVectors, KeysAndEnvelopeMatchAnIndependentImplementation) {
  // Seed, then the GCM nonce 100..111.
  DedavCrypto c(kServerPubB64, scripted(concat({kClientSeed, range(100, 12)})));
  c.init();
  EXPECT_EQ(c.clientPubB64(), QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="));
  // Read straight from the object, so that an error in the key derivation shows up here and not
  // merely as a different ciphertext below.
  EXPECT_EQ(wire::hexLower(*c._kEncBytes),
            "8072aacb8dc3d5a0200d6e097ef23542d3ef4f174f1a0b0c4973aad6b68c7846");
  EXPECT_EQ(wire::hexLower(*c._kMacBytes),
            "886d76516821fa8f1871be76b1322e7bea13eb31db90fc3e2903dde45624daea");

  // Member order and the compact, unescaped UTF-8 text are both part of what gets encrypted.
  Json payload = Json::object();
  // Added as a, b, c, with a two-byte UTF-8 character, a null and a fraction. Sorting differently,
  // writing an escape for the character or adding a space would each alter the bytes that get
  // encrypted.
  payload["a"] = 1;
  payload["b"] = "\xc3\xa9";
  payload["c"] = Json::array({true, nullptr, 2.5});
  const Json envelope = c.seal(payload);
  // The plaintext has 36 bytes and the tag adds 16, so `ct` is 52 bytes long, which makes 72
  // Base64 characters with two of padding. The 12-byte nonce gives 16 characters.
  EXPECT_EQ(
      compactJson(envelope),
      R"({"v":1,"iv":"ZGVmZ2hpamtsbW5v","ct":"ky1GfH1DPsjYY1fqzGOAs8Ta+R4HcphRC9Sl+E3gmxAzCqUKcabt5L6/ghXYfj/KYSCCCg=="})");
  EXPECT_EQ(c.open(envelope), payload);
}

TEST(CryptoVectors, InitRejectsAnUnusableServerKey) {
  // In turn: nothing at all, characters outside Base64, a valid text of just 3 bytes, and a text
  // of the usual 44 characters whose double padding leaves room for no more than 31 bytes.
  for (const char* key : {"", "not base64!", "AAAA", "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK0=="}) {
    DedavCrypto c(QString::fromLatin1(key));
    EXPECT_THROW(c.init(), CryptoException) << key;
    EXPECT_FALSE(c.isReady());
  }
}

TEST(CryptoVectors, EveryInitMakesANewClientKey) {
  DedavCrypto c(kServerPubB64);
  c.init();
  const QString first = c.clientPubB64();
  const Bytes firstEnc = *c._kEncBytes;
  // A second init() on the same object replaces the key pair and the session keys derived from it,
  // so envelopes sealed for the old keys no longer open.
  c.init();
  EXPECT_EQ(c.clientPubB64().size(), 44);
  EXPECT_NE(c.clientPubB64(), first);
  EXPECT_NE(*c._kEncBytes, firstEnc);
}

TEST_F(CryptoTest, SealThenOpenGivesAnEqualObject) {
  // The member "z" stands before "a", so a serializer that sorts its keys would be noticed by the
  // order check below.
  const Json payload = Json::parse(R"({"z":1,"a":{"nested":[1,2.5,"x"]},"text":"Grüße \u2603","n":null})");
  const Json envelope = crypto->seal(payload);
  ASSERT_EQ(envelope.size(), 3u);
  auto it = envelope.begin();
  EXPECT_EQ(it++.key(), "v");
  EXPECT_EQ(it++.key(), "iv");
  EXPECT_EQ(it.key(), "ct");
  EXPECT_EQ(envelope["v"], 1);
  // 12 bytes are exactly four groups of three, so the nonce takes 16 characters without padding.
  EXPECT_EQ(envelope["iv"].get<std::string>().size(), 16u);
  const Json opened = crypto->open(envelope);
  EXPECT_EQ(opened, payload);
  EXPECT_EQ(compactJson(opened), compactJson(payload));  // member order survives

  // The backend reads the same plaintext with its own derivation of the keys.
  auto plain = wire::aesGcmDecrypt(keys.enc, *wire::base64Decode(envelope["iv"].get<std::string>()),
                                   *wire::base64Decode(envelope["ct"].get<std::string>()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(wire::toString(*plain), compactJson(payload));
}

// The payload and the keys are equal, so the difference can only come from the nonce. Repeating a
// nonce under one GCM key would reveal relations between plaintexts and undermine the tag.
TEST_F(CryptoTest, TwoSealsOfOnePayloadUseDifferentNonces) {
  const Json a = crypto->seal(Json::object());
  const Json b = crypto->seal(Json::object());
  EXPECT_NE(a["iv"], b["iv"]);
  EXPECT_NE(a["ct"], b["ct"]);
}

TEST_F(CryptoTest, OpenFailures) {
  const Json good = serverSeal(R"({"ok":true})");
  // Works on a copy, so each case differs from a valid envelope in one member and the error can be
  // put down to that member.
  auto with = [&](const char* key, Json value) {
    Json e = good;
    e[key] = std::move(value);
    return e;
  };
  auto without = [&](const char* key) {
    Json e = good;
    e.erase(key);
    return e;
  };
  // Changes the lowest bit of one byte after decoding, so the Base64 stays well formed and the
  // fault reaches decryption. at() throws if the index lies outside the data.
  auto flipped = [&](std::size_t index) {
    Bytes ct = *wire::base64Decode(good["ct"].get<std::string>());
    ct.at(index) ^= 0x01;
    return with("ct", wire::base64Encode(ct));
  };
  // The plaintext {"ok":true} has 11 bytes, so `ct` has 27: index 0 is ciphertext, and index 26,
  // the last, belongs to the tag.
  const std::size_t ctLen = wire::base64Decode(good["ct"].get<std::string>())->size();

  struct Case {
    const char* name;
    Json envelope;
    std::string expected;
  };
  // The expected texts pin the order of the checks: version, then type and Base64 of the members,
  // then sizes, then decryption and parsing, and last that the payload is an object. A reordering
  // would change which message a doubly broken envelope gets.
  const std::vector<Case> cases = {
      {"v is 2", with("v", 2), "CryptoException: unsupported envelope"},
      {"v absent", without("v"), "CryptoException: unsupported envelope"},
      {"v is the text 1", with("v", "1"), "CryptoException: unsupported envelope"},
      {"v is true", with("v", true), "CryptoException: unsupported envelope"},
      // The version is checked before any Base64 is decoded.
      {"v is 2 with garbage iv",
       [&] {
         Json e = with("v", 2);
         e["iv"] = "%%%";
         return e;
       }(),
       "CryptoException: unsupported envelope"},
      {"iv of 16 bytes", with("iv", wire::base64Encode(range(0, 16))), "CryptoException: bad envelope sizes"},
      {"iv of 11 bytes", with("iv", wire::base64Encode(range(0, 11))), "CryptoException: bad envelope sizes"},
      {"ct of 15 bytes", with("ct", wire::base64Encode(range(0, 15))), "CryptoException: bad envelope sizes"},
      // Exactly a tag: reaches decryption, which fails (wrong tag, and empty text is not JSON either).
      {"ct of 16 bytes", with("ct", wire::base64Encode(range(0, 16))), "CryptoException: decryption failed"},
      {"flipped ciphertext bit", flipped(0), "CryptoException: decryption failed"},
      {"flipped tag bit", flipped(ctLen - 1), "CryptoException: decryption failed"},
      {"empty plaintext", serverSeal(""), "CryptoException: decryption failed"},
      {"plaintext not JSON", serverSeal("ok"), "CryptoException: decryption failed"},
      {"plaintext not UTF-8", serverSeal("{\"a\":\"\xff\"}"), "CryptoException: decryption failed"},
      {"plaintext with byte order mark", serverSeal("\xef\xbb\xbf{}"), "CryptoException: decryption failed"},
      {"payload is an array", serverSeal("[1,2]"), "CryptoException: payload is not a JSON object"},
      {"payload is a text", serverSeal("\"x\""), "CryptoException: payload is not a JSON object"},
      {"payload is null", serverSeal("null"), "CryptoException: payload is not a JSON object"},
      // Malformed members are reported as such, not as an envelope fault.
      {"iv absent", without("iv"), "other: TypeError: envelope member \"iv\" must be a text"},
      {"ct is a number", with("ct", 5), "other: TypeError: envelope member \"ct\" must be a text"},
      {"iv not Base64", with("iv", "@@@@"), "other: Exception: invalid Base64 in envelope member \"iv\""},
  };
  for (const auto& c : cases) EXPECT_EQ(message([&] { crypto->open(c.envelope); }), c.expected) << c.name;
}

TEST_F(CryptoTest, EnvelopeFromAnotherClientKeyDoesNotOpen) {
  // Same server key but its own client key pair, so the shared secret and both session keys
  // differ, and the tag does not match under the fixture's keys.
  DedavCrypto other(serverPub);
  other.init();
  EXPECT_EQ(message([&] { crypto->open(other.seal(Json::object())); }), "CryptoException: decryption failed");
}

TEST(CryptoBeforeInit, NothingWorksWithoutKeys) {
  DedavCrypto c(kServerPubB64);
  EXPECT_TRUE(c.clientPubB64().isEmpty());
  EXPECT_THROW(c.seal(Json::object()), CryptoException);
  EXPECT_THROW(c.headers(QStringLiteral("{}"), std::nullopt), CryptoException);
  // Version and sizes are in order, with a nonce of 12 bytes and a `ct` longer than a tag. The
  // error therefore comes from the missing keys and not from an earlier check.
  const Json envelope = {
      {"v", 1}, {"iv", wire::base64Encode(range(0, 12))}, {"ct", wire::base64Encode(range(0, 20))}};
  EXPECT_EQ(message([&] { c.open(envelope); }), "CryptoException: decryption failed");
}

TEST_F(CryptoTest, HeaderSetInOrderAndSigned) {
  const QString body = QString::fromStdString(compactJson(crypto->seal(Json{{"k", "v"}})));
  // Seconds before and after the call enclose the timestamp. Both bounds are inclusive, as all
  // three readings usually fall into the same second.
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  const auto h = crypto->headers(body, QStringLiteral("tok-123"));
  const qint64 after = QDateTime::currentSecsSinceEpoch();

  QStringList names;
  // The headers come as a list of pairs, so their order can be compared and the checks below may
  // use fixed positions.
  for (const auto& [name, value] : h) names << name;
  EXPECT_EQ(names, (QStringList{"Content-Type", "X-Dedav-Key-Id", "X-Dedav-Client-Pub", "X-Dedav-Timestamp",
                                "X-Dedav-Nonce", "X-Dedav-Signature", "Authorization"}));
  EXPECT_EQ(h[0].second, QStringLiteral("application/json"));
  EXPECT_EQ(h[1].second, QStringLiteral("tbueh-ezu-8"));
  EXPECT_EQ(h[2].second, crypto->clientPubB64());
  const QString ts = h[3].second;
  // Plain decimal seconds without sign or leading zero: this exact text is part of what gets
  // signed.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]*$")).match(ts).hasMatch()) << ts.toStdString();
  EXPECT_GE(ts.toLongLong(), before);
  EXPECT_LE(ts.toLongLong(), after);
  // 16 random bytes in lowercase hex. The case matters, since the nonce enters the signature as
  // text.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(h[4].second).hasMatch());
  EXPECT_EQ(h[5].second.size(), 44);
  EXPECT_EQ(h[6].second, QStringLiteral("Bearer tok-123"));

  // The backend's check: HMAC with its own MAC key over the four lines, no line feed at the end.
  const std::string signing = "tbueh-ezu-8\n" + ts.toStdString() + "\n" + h[4].second.toStdString() + "\n" +
                              wire::hexLower(wire::sha256(wire::toBytes(body.toStdString())));
  EXPECT_EQ(h[5].second.toStdString(),
            wire::base64Encode(wire::hmacSha256(keys.mac, wire::toBytes(signing))));
}

TEST_F(CryptoTest, AuthorizationOnlyWithANonEmptyToken) {
  // A missing token and an empty one are treated alike: six headers, and no "Bearer " with nothing
  // after it.
  EXPECT_EQ(crypto->headers(QStringLiteral("{}"), std::nullopt).size(), 6);
  EXPECT_EQ(crypto->headers(QStringLiteral("{}"), QString()).size(), 6);
  const auto h = crypto->headers(QStringLiteral("{}"), QStringLiteral("t"));
  ASSERT_EQ(h.size(), 7);
  // The token's header comes last, so the positions of the other six are the same with and without
  // it.
  EXPECT_EQ(h.last().first, QStringLiteral("Authorization"));
}

TEST_F(CryptoTest, SameSecondSameTimestampNewNonce) {
  // Retry until both calls fall into one second (they nearly always do at once).
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto a = crypto->headers(QStringLiteral("{}"), std::nullopt);
    const auto b = crypto->headers(QStringLiteral("{}"), std::nullopt);
    // A pair that straddles a second proves nothing, since its signatures would differ by the
    // timestamp alone.
    if (a[3].second != b[3].second) continue;
    EXPECT_NE(a[4].second, b[4].second);
    // Body, key and timestamp are equal here, so the new nonce is what changes the signature.
    EXPECT_NE(a[5].second, b[5].second);
    return;
  }
  FAIL() << "clock kept changing seconds";
}

TEST(CryptoSignature, ChangesWithOneBodyByte) {
  // A fixed nonce makes the signature a function of the body alone.
  DedavCrypto c(kServerPubB64, scripted(concat({kClientSeed, Bytes(64, 0)})));
  c.init();
  const QString body = QStringLiteral(R"({"v":1,"iv":"x","ct":"y"})");
  QString other = body;
  // The text ends in y"}, so the third character from the end is the y. One byte changes and the
  // length does not.
  other[other.size() - 3] = QLatin1Char('z');
  // The same JSON value with one extra space. Its signature has to differ, because the text is
  // signed and not its meaning; a body must therefore be sent exactly as it was passed to
  // headers().
  const QString respaced = QStringLiteral(R"({"v": 1,"iv":"x","ct":"y"})");
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto a = c.headers(body, std::nullopt);
    const auto b = c.headers(other, std::nullopt);
    const auto d = c.headers(respaced, std::nullopt);
    // The timestamp is signed too, so all three calls have to share one second before their
    // signatures can be compared.
    if (a[3].second != b[3].second || a[3].second != d[3].second) continue;
    ASSERT_EQ(a[4].second, b[4].second);  // same nonce
    EXPECT_NE(a[5].second, b[5].second);
    EXPECT_NE(a[5].second, d[5].second);
    return;
  }
  FAIL() << "clock kept changing seconds";
}

TEST(CompactJson, IsWhatGoesOnTheWire) {
  // "b" goes in before "a" and has to come out first: members keep the order of insertion.
  Json j = Json::object();
  // The line feed and the quote must be escaped in JSON. The slash, the accented letter and U+2028
  // go out as they are, the last two as UTF-8 bytes.
  j["b"] = "line\nquote\" slash/ é \u2028";
  // The 2.0 keeps its fraction in the output, so a floating-point number does not turn into an
  // integer on the way.
  j["a"] = Json::array({1, 2.0, -0.5, nullptr, false});
  EXPECT_EQ(compactJson(j),
            "{\"b\":\"line\\nquote\\\" slash/ \xc3\xa9 \xe2\x80\xa8\",\"a\":[1,2.0,-0.5,null,false]}");
  Json bad = Json::object();
  // The byte 0xFF occurs nowhere in valid UTF-8. The text is refused with a TypeError instead of
  // being sent with a replacement character.
  bad["x"] = std::string("\xff");
  EXPECT_THROW(compactJson(bad), TypeError);
}

}  // namespace
}  // namespace vedovozi
