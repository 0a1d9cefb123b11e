/*
 * Checks what a login session and its remembered options look like in memory, in the preference
 * file and after a restart. SessionStore passes the token and the password through DataProtection
 * and stores the result as Base64, while values such as the expiry stay readable. The fixture
 * joins one preference file, one protection key and one store; reloaded() puts a second store on
 * the same file and key to stand for the next start. Further tests feed in older storage forms,
 * damaged values, an unreadable key and failing writes, to show which values are rewritten, kept
 * or refused.
 */
#include "app/services/session.h"
#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "tests/unit/foundation/support.h"
#include "wire/crypto.h"

#include <gtest/gtest.h>

#include <vedovozi_build_config.h>

#include <cstring>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace vedovozi {
namespace {

// The length is passed along with the pointer, so zero bytes inside the data are encoded too.
// Scrambled text can contain them wherever a plain byte equals its key byte.
QString base64(const QByteArray& bytes) {
  return QString::fromStdString(wire::base64Encode(
      {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())}));
}

// What earlier versions stored: each byte XOR the key byte at its position modulo 30.
QString legacyScrambled(const QByteArray& plain) {
  const char* key = build::kLegacyScrambleKey;
  QByteArray out = plain;
  // Reads key[0] to key[29], so the key needs at least 30 characters. XOR undoes itself, so the
  // same step with the same key gives the plain bytes back.
  for (qsizetype i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % 30]);
  return base64(out);
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // Tests with a list of cases call this again for each case. Every call makes a new file, key
  // path and store, so nothing saved by one case is seen by the next.
  void SetUp() override {
    _prefs = test::freshPreferences(&_prefsPath);
    _protection = test::isolatedDataProtection(test::freshDir(QStringLiteral("key")) +
                                               QStringLiteral("/user-data.key"));
    _store = std::make_unique<SessionStore>(_prefs, _protection);
  }
  // What the next start of the program sees.
  std::unique_ptr<SessionStore> reloaded() const {
    // Shares _protection with the first store, since secrets open only with the key that protected
    // them, but reads the preferences from the file again.
    auto s = std::make_unique<SessionStore>(Preferences::openFile(_prefsPath), _protection);
    test::await(s->load());
    return s;
  }

  QString _prefsPath;
  std::shared_ptr<Preferences> _prefs;
  std::shared_ptr<DataProtection> _protection;
  std::unique_ptr<SessionStore> _store;
};

TEST_F(SessionStoreTest, FreshStoreLoadsNothing) {
  test::await(_store->load());
  EXPECT_EQ(_store->token, std::nullopt);
  EXPECT_EQ(_store->email, std::nullopt);
  EXPECT_EQ(_store->serverUrl, std::nullopt);
  EXPECT_FALSE(_store->rememberPassword);
  EXPECT_FALSE(_store->autoLogin);
  // No value means that no password was stored. One that is stored but cannot be read loads as
  // empty text instead.
  EXPECT_EQ(_store->savedPassword, std::nullopt);
  EXPECT_FALSE(_store->hasToken());
}

TEST_F(SessionStoreTest, SaveIsVisibleAtOnceAndAfterRestart) {
  test::await(
      _store->save(QStringLiteral("tok-1"), QStringLiteral("a@b.c"), QStringLiteral("2030-01-01T00:00:00Z")));
  EXPECT_TRUE(_store->hasToken());
  EXPECT_EQ(_store->email, QStringLiteral("a@b.c"));
  test::await(_store->setServerUrl(QStringLiteral("http://127.0.0.1:8899")));

  auto next = reloaded();
  EXPECT_EQ(next->token, QStringLiteral("tok-1"));
  EXPECT_EQ(next->email, QStringLiteral("a@b.c"));
  EXPECT_EQ(next->serverUrl, QStringLiteral("http://127.0.0.1:8899"));
  EXPECT_EQ(_prefs->getString(QStringLiteral("dedav_expires")), QStringLiteral("2030-01-01T00:00:00Z"));

  // A save without expiry leaves the older one in place.
  test::await(_store->save(QStringLiteral("tok-2"), QStringLiteral("a@b.c"), std::nullopt));
  // A missing expiry means "leave it alone", not "remove it"; clear() is what removes the key.
  EXPECT_EQ(_prefs->getString(QStringLiteral("dedav_expires")), QStringLiteral("2030-01-01T00:00:00Z"));
  EXPECT_EQ(reloaded()->token, QStringLiteral("tok-2"));
}

TEST_F(SessionStoreTest, SecretsNeverReachThePreferenceFileInClear) {
  const QString token = QStringLiteral("tok-SECRET-0123456789abcdef");
  const QString password = QStringLiteral("hunter2-Pass!");
  test::await(_store->save(token, QStringLiteral("a@b.c"), std::nullopt));
  test::await(_store->saveLoginOptions(true, QStringLiteral("a@b.c"), password, true));

  const QByteArray file = test::readFile(_prefsPath);
  // With an empty file the checks below would pass without showing anything.
  ASSERT_FALSE(file.isEmpty());
  EXPECT_FALSE(file.contains(token.toUtf8()));
  EXPECT_FALSE(file.contains(password.toUtf8()));
  // Base64 alone would hide the text from the two searches above, so the merely encoded form is
  // looked for as well.
  EXPECT_FALSE(file.contains(base64(token.toUtf8()).toUtf8()));
  EXPECT_FALSE(file.contains(base64(password.toUtf8()).toUtf8()));

  // Both are standard Base64 of what the data protection made.
  for (const char* key : {"dedav_token", "dedav_password"}) {
    const auto stored = _prefs->getString(QString::fromLatin1(key));
    ASSERT_TRUE(stored) << key;
    const auto bytes = wire::base64Decode(stored->toStdString());
    ASSERT_TRUE(bytes) << key;
    // unprotect() gives no value for bytes it did not make, so getting one shows that the stored
    // text went through protect().
    EXPECT_TRUE(_protection->unprotect(
        QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()))))
        << key;
  }
  auto next = reloaded();
  EXPECT_EQ(next->token, token);
  EXPECT_EQ(next->savedPassword, password);
}

TEST_F(SessionStoreTest, PlainTokensOfEarlierVersionsAreReadAndThenProtected) {
  // The second looks like Base64, but no protection made it.
  for (const QString& legacy :
       {QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln"), QStringLiteral("abcd1234")}) {
    SetUp();
    _prefs->setString(QStringLiteral("dedav_token"), legacy);
    test::await(_store->load());
    // "abcd1234" decodes to six bytes, yet unprotect() refuses them, so the stored text itself has
    // to be taken as the token.
    EXPECT_EQ(_store->token, legacy);
    EXPECT_FALSE(test::readFile(_prefsPath).contains(legacy.toUtf8())) << "rewritten in the protected form";
    EXPECT_EQ(reloaded()->token, legacy);
  }
}

#ifndef _WIN32  // the key file of systems without DPAPI
// A protected token whose key cannot be read just now is no session: it is neither sent as a token
// in clear nor rewritten, and it opens again once the key can be read. The saved password likewise.
TEST_F(SessionStoreTest, ProtectedSecretsWithAnUnreadableKeyAreKeptNotMisread) {
  test::await(_store->save(QStringLiteral("tok-123"), QStringLiteral("a@b.c"), std::nullopt));
  test::await(_store->saveLoginOptions(true, QStringLiteral("a@b.c"), QStringLiteral("pw-123456"), true));
  // The cast is not checked at run time; it relies on isolatedDataProtection() returning the key
  // file kind on these systems.
  const QString keyFile = std::static_pointer_cast<KeyFileDataProtection>(_protection)->keyFilePath();
  const QString storedToken = *_prefs->getString(QStringLiteral("dedav_token"));
  const QString storedPassword = *_prefs->getString(QStringLiteral("dedav_password"));
  const QByteArray key = test::readFile(keyFile);

  // The next start cannot read the key: it has become a symbolic link (to a copy of itself).
  ASSERT_TRUE(QFile::rename(keyFile, keyFile + QStringLiteral(".moved")));
  ASSERT_TRUE(QFile::link(keyFile + QStringLiteral(".moved"), keyFile));
  // A new object, as after a restart, so that nothing _protection may hold in memory takes part.
  auto blocked = std::make_shared<KeyFileDataProtection>(keyFile);
  SessionStore next(Preferences::openFile(_prefsPath), blocked);
  test::await(next.load());
  EXPECT_EQ(next.token, std::nullopt);
  EXPECT_EQ(next.savedPassword, QString());
  auto prefs = Preferences::openFile(_prefsPath);
  // The stored text must be the same to the last character. Had load() taken it for an old plain
  // token and protected it again, the real token would be lost once the key is back.
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav_token")), storedToken);
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav_password")), storedPassword);
  // A new key written in place of the link could not open the secrets stored before.
  EXPECT_TRUE(QFileInfo(keyFile).isSymLink()) << "the key file was replaced";
  // This removes the link and not the key it points to. It has to go first, because
  // QFile::rename() does not overwrite an existing file.
  ASSERT_TRUE(QFile::remove(keyFile));
  ASSERT_TRUE(QFile::rename(keyFile + QStringLiteral(".moved"), keyFile));
  EXPECT_EQ(test::readFile(keyFile), key);

  SessionStore later(Preferences::openFile(_prefsPath), std::make_shared<KeyFileDataProtection>(keyFile));
  test::await(later.load());
  EXPECT_EQ(later.token, QStringLiteral("tok-123"));
  EXPECT_EQ(later.savedPassword, QStringLiteral("pw-123456"));
}
#endif

TEST_F(SessionStoreTest, EmptyStoredTokenIsNoSession) {
  _prefs->setString(QStringLiteral("dedav_token"), QString());
  test::await(_store->load());
  // The token has a value here, an empty one, so hasToken() must test for text and not just for
  // presence.
  EXPECT_EQ(_store->token, QString());
  EXPECT_FALSE(_store->hasToken());
}

TEST_F(SessionStoreTest, LoginOptionRules) {
  struct Case {
    const char* what;
    bool autoLogin, remember;
    QString password;
    bool wantRemember, wantAuto;
    std::optional<QString> wantSaved;
    QString wantEmail;  // in memory; the given one is "  new@b.c " and the previous one "old@b.c"
  };
  const Case cases[] = {
      {"auto without remember stores false for both", true, false, QStringLiteral("pw"), false, false,
       std::nullopt, QStringLiteral("old@b.c")},
      {"remember and auto", true, true, QStringLiteral("pw"), true, true, QStringLiteral("pw"),
       QStringLiteral("new@b.c")},
      {"remember only", false, true, QStringLiteral("pw"), true, false, QStringLiteral("pw"),
       QStringLiteral("old@b.c")},
      {"remember an empty password", true, true, QString(), true, true, std::nullopt,
       QStringLiteral("new@b.c")},
      {"nothing", false, false, QStringLiteral("pw"), false, false, std::nullopt, QStringLiteral("old@b.c")},
  };
  for (const Case& c : cases) {
    SetUp();
    // A password remembered before, which each case either replaces or removes.
    test::await(_store->saveLoginOptions(false, QStringLiteral("x"), QStringLiteral("earlier"), true));
    // Set directly in memory, so the check after the save shows whether that call changed it.
    _store->email = QStringLiteral("old@b.c");

    test::await(_store->saveLoginOptions(c.autoLogin, QStringLiteral("  new@b.c "), c.password, c.remember));
    EXPECT_EQ(_store->rememberPassword, c.wantRemember) << c.what;
    EXPECT_EQ(_store->autoLogin, c.wantAuto) << c.what;
    EXPECT_EQ(_store->savedPassword, c.wantSaved) << c.what;
    EXPECT_EQ(_store->email, c.wantEmail) << c.what;
    EXPECT_EQ(_prefs->getBool(QStringLiteral("dedav_remember_password")), c.wantRemember) << c.what;
    EXPECT_EQ(_prefs->getBool(QStringLiteral("dedav_auto_login")), c.wantAuto) << c.what;
    // The earlier password was stored under this key, so a case that saves none must have removed
    // it.
    EXPECT_EQ(_prefs->contains(QStringLiteral("dedav_password")), c.wantSaved.has_value()) << c.what;

    auto next = reloaded();
    EXPECT_EQ(next->rememberPassword, c.wantRemember) << c.what;
    EXPECT_EQ(next->autoLogin, c.wantAuto) << c.what;
    EXPECT_EQ(next->savedPassword, c.wantSaved) << c.what;
  }
}

TEST_F(SessionStoreTest, PasswordsOfEarlierVersionsAreUnscrambled) {
  const QByteArray of31 = "abcdefghijklmnopqrstuvwxyz01234";
  ASSERT_EQ(of31.size(), 31);
  // The lengths test the repeating key: 30 bytes use it exactly once, and 95 bytes go through it
  // three times and then use its first five bytes. The last case has bytes above 0x7F, which a
  // signed char holds as negative numbers.
  const QByteArray cases[] = {
      "pw",
      "exactly-thirty-bytes-long-pass",  // 30
      of31,                              // byte 30 uses key byte 0 again
      QByteArray(95, 'q'),
      "p\xC3\xA4ssw\xC3\xB6rd-\xF0\x9F\x94\x91",
  };
  for (const QByteArray& plain : cases) {
    SetUp();
    _prefs->setString(QStringLiteral("dedav_password"), legacyScrambled(plain));
    test::await(_store->load());
    EXPECT_EQ(_store->savedPassword, QString::fromUtf8(plain));
    // Read once, kept protected from then on.
    EXPECT_NE(_prefs->getString(QStringLiteral("dedav_password")), legacyScrambled(plain));
    EXPECT_EQ(reloaded()->savedPassword, QString::fromUtf8(plain));
  }
}

TEST_F(SessionStoreTest, UnreadablePasswordsLoadAsEmptyText) {
  // The first three are not valid Base64; "abc", for one, is not a multiple of four long. The
  // others decode and unscramble without trouble but give bytes that are not valid UTF-8, such as
  // the first two bytes of a three-byte character. They must be refused as a whole, not loaded
  // with replacement characters.
  const QString cases[] = {
      QStringLiteral("not base64!"),
      QStringLiteral("abc"),   // bad length
      QStringLiteral("ab=c"),  // padding in the middle
      legacyScrambled("\xFF\xFE"),
      legacyScrambled("\xC0\xAF"),      // overlong
      legacyScrambled("\xED\xA0\x80"),  // surrogate
      legacyScrambled("ok\xE2\x82"),    // cut off
  };
  for (const QString& stored : cases) {
    SetUp();
    _prefs->setString(QStringLiteral("dedav_password"), stored);
    test::await(_store->load());
    EXPECT_EQ(_store->savedPassword, QString()) << stored.toStdString();
    EXPECT_EQ(_prefs->getString(QStringLiteral("dedav_password")), stored) << "left as it was";
    EXPECT_EQ(_store->_deobfuscate(stored), QString());
  }
}

TEST_F(SessionStoreTest, NonAsciiPasswordSurvivesProtection) {
  // Has characters of two, three and four UTF-8 bytes; the four-byte one takes two QChars.
  const QString password = QString::fromUtf8(
      "\xEF\xBB\xBF\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xE5\xAF\x86\xE7\xA0\x81 "
      "\xF0\x9F\x94\x91 \xC3\xA9");
  EXPECT_EQ(_store->_deobfuscate(_store->_obfuscate(password)), password);
  test::await(_store->saveLoginOptions(true, QStringLiteral("a@b.c"), password, true));
  EXPECT_EQ(reloaded()->savedPassword, password);
  // The protected bytes are the UTF-8 bytes of the password.
  const auto blob = wire::base64Decode(_store->_obfuscate(password).toStdString());
  ASSERT_TRUE(blob);
  const auto plain = _protection->unprotect(
      QByteArray(reinterpret_cast<const char*>(blob->data()), static_cast<qsizetype>(blob->size())));
  EXPECT_EQ(plain, password.toUtf8());
}

TEST_F(SessionStoreTest, ClearForgetsOnlyTheSession) {
  test::await(_store->save(QStringLiteral("tok"), QStringLiteral("a@b.c"), QStringLiteral("2030")));
  test::await(_store->setServerUrl(QStringLiteral("http://127.0.0.1:8899")));
  test::await(_store->saveLoginOptions(true, QStringLiteral("a@b.c"), QStringLiteral("pw"), true));
  test::await(_store->clear());
  // Only the token and its expiry go. Server address, email, both options and the password stay,
  // so the next start still has what it needs to log in again.
  EXPECT_FALSE(_store->hasToken());
  EXPECT_EQ(_store->token, std::nullopt);
  EXPECT_FALSE(_prefs->contains(QStringLiteral("dedav_token")));
  EXPECT_FALSE(_prefs->contains(QStringLiteral("dedav_expires")));

  auto next = reloaded();
  EXPECT_FALSE(next->hasToken());
  EXPECT_EQ(next->email, QStringLiteral("a@b.c"));
  EXPECT_EQ(next->serverUrl, QStringLiteral("http://127.0.0.1:8899"));
  EXPECT_TRUE(next->rememberPassword);
  EXPECT_TRUE(next->autoLogin);
  EXPECT_EQ(next->savedPassword, QStringLiteral("pw"));
}

TEST_F(SessionStoreTest, PreferenceFailuresReachTheCaller) {
  auto failing = std::make_shared<test::CountingPreferences>(_prefs);
  failing->failWrites = true;
  SessionStore store(failing, _protection);
  EXPECT_THROW(test::await(store.save(QStringLiteral("tok"), QStringLiteral("a@b.c"), std::nullopt)),
               AppException);
  // save() has to set the field before it writes, or the failed write would also cost the running
  // program its session.
  EXPECT_EQ(store.token, QStringLiteral("tok")) << "the session is in use even when the disk write failed";
  EXPECT_THROW(test::await(store.clear()), AppException);
  // Even with nothing to remember the call touches the preferences, so the failure shows here too.
  EXPECT_THROW(test::await(store.saveLoginOptions(false, QString(), QString(), false)), AppException);
}

TEST_F(SessionStoreTest, WithoutDataProtectionSecretsAreNotStoredAtAll) {
  // protect() fails while the preferences keep working, so a store that fell back to plain text
  // would leave it in the file.
  struct Broken : DataProtection {
    QByteArray protect(const QByteArray&) override { throw AppException(QStringLiteral("no key")); }
    std::optional<QByteArray> unprotect(const QByteArray&) override { return std::nullopt; }
  };
  SessionStore store(_prefs, std::make_shared<Broken>());
  EXPECT_THROW(test::await(store.save(QStringLiteral("tok-secret"), QStringLiteral("a@b.c"), std::nullopt)),
               AppException);
  EXPECT_THROW(
      test::await(store.saveLoginOptions(true, QStringLiteral("a@b.c"), QStringLiteral("pw-secret"), true)),
      AppException);
  EXPECT_FALSE(_prefs->contains(QStringLiteral("dedav_token")));
  EXPECT_FALSE(_prefs->contains(QStringLiteral("dedav_password")));
  // Both test values contain this word, so one search covers the token and the password.
  EXPECT_FALSE(test::readFile(_prefsPath).contains("secret"));
}

}  // namespace
}  // namespace vedovozi
