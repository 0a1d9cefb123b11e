// The primitives against published test vectors, and the codecs' strictness.
#include <gtest/gtest.h>

#include "wire/crypto.h"
#include "wire/envelope.h"

using namespace vedovozi::wire;

namespace {
Bytes hex(std::string_view s) {
  return *hexDecode(s);
}
}  // namespace

TEST(X25519, Rfc7748Section61) {
  auto alice = x25519FromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = x25519FromPrivate(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hexLower(alice.publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexLower(bob.publicKey), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hexLower(x25519Shared(alice.privateKey, bob.publicKey)), shared);
  EXPECT_EQ(hexLower(x25519Shared(bob.privateKey, alice.publicKey)), shared);
}

TEST(Hkdf, Rfc5869TestCase1) {
  auto okm = hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                        hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hexLower(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(AesGcm, NistGcmSpecTestCase15) {
  // AES-256 test case 15 of the published GCM test vectors (McGrew and Viega), no additional data.
  auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto iv = hex("cafebabefacedbaddecaf888");
  auto pt =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
          "6aedf5"
          "aa0de657ba637b391aafd255");
  auto sealed = aesGcmEncrypt(key, iv, pt);
  EXPECT_EQ(
      hexLower(sealed),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
      "6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  EXPECT_EQ(aesGcmDecrypt(key, iv, sealed), pt);
  auto flipped = sealed;
  flipped.back() ^= 1;
  EXPECT_FALSE(aesGcmDecrypt(key, iv, flipped).has_value());
  flipped = sealed;
  flipped.front() ^= 0x80;
  EXPECT_FALSE(aesGcmDecrypt(key, iv, flipped).has_value());
}

TEST(Hmac, Rfc4231TestCase2) {
  EXPECT_EQ(hexLower(hmacSha256(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Sha256, Abc) {
  EXPECT_EQ(hexLower(sha256(toBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(toBytes(c.plain)), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), toBytes(c.plain)) << c.encoded;
  }
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zm=v", "Zh==", " Zm9v", "Zm9v\n"})
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  EXPECT_EQ(base64UrlEncodeNoPad(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Ed25519, Rfc8032Test1) {
  auto pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig =
      hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
          "5bf5f0595b"
          "be24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(pub, {}, sig));
  auto bad = sig;
  bad[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(pub, {}, bad));
  auto kp = ed25519Generate();
  auto s = ed25519Sign(kp.privateKey, toBytes("archive"));
  EXPECT_TRUE(ed25519Verify(kp.publicKey, toBytes("archive"), s));
  EXPECT_FALSE(ed25519Verify(kp.publicKey, toBytes("archivE"), s));
}

TEST(Envelope, SigningStringAndKeysAreSymmetric) {
  EXPECT_EQ(
      envelope::signingString("1700000000", "00ff", "{}"),
      "tbueh-ezu-8\n1700000000\n00ff\n44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  auto server = x25519Generate();
  auto client = x25519Generate();
  auto c = envelope::deriveKeys(x25519Shared(client.privateKey, server.publicKey), client.publicKey);
  auto s = envelope::deriveKeys(x25519Shared(server.privateKey, client.publicKey), client.publicKey);
  EXPECT_EQ(c.enc, s.enc);
  EXPECT_EQ(c.mac, s.mac);
  EXPECT_NE(c.enc, c.mac);
}
