/*
 * Checks that secrets can be protected with a key kept in a file and read back, on systems other
 * than Windows; with _WIN32 defined the tests are not compiled. Protecting makes the key file when
 * it is needed, while unprotecting never does and reports failure as an empty result. Two objects
 * on the same path play two program starts or two racing processes, and objects on different paths
 * play different users. The tests therefore look at both the returned blobs and the state of the
 * file on disk.
 */
#include "app/platform/data_protection.h"
#include "app/errors.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The key-file protection of systems without DPAPI; DPAPI itself is tested under tests/win32.
#ifndef _WIN32
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vedovozi {
namespace {

// Makes neither the VedovOZI folder nor the key, only the path. Tests that need one key twice
// store the result, and those that need a foreign key call this again.
QString keyPath() {
  return test::freshDir(QStringLiteral("dp")) + QStringLiteral("/VedovOZI/user-data.key");
}

// Returns 0 if the file cannot be examined, which never equals the 0600 the callers expect. The
// mask keeps the permission and special bits and drops the file type. Links are followed.
mode_t fileMode(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DataProtectionTest, KeyFileIsMadeOnFirstProtectWithOwnerOnlyAccess) {
  const QString path = keyPath();
  KeyFileDataProtection dp(path);
  // 40 bytes are more than the shortest possible blob, so the length alone is no reason to refuse
  // them.
  EXPECT_EQ(dp.unprotect(QByteArray(40, 'x')), std::nullopt);
  EXPECT_FALSE(QFile::exists(path)) << "reading must not create a key";

  // Even with a permissive umask the key is never readable by others.
  const mode_t old = ::umask(0);
  // With a umask of 0 nothing is removed from the requested mode, so the 0600 below must come from
  // the code itself. The umask belongs to the whole process and is put back straight afterwards.
  const QByteArray blob = dp.protect("secret");
  ::umask(old);
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(QFileInfo(path).size(), 32);
  // Only the key is left behind in its folder (no temporary files).
  EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("user-data.key")});
  EXPECT_EQ(dp.unprotect(blob), QByteArray("secret"));
}

TEST(DataProtectionTest, BlobIsVersionedNonceCiphertextAndTag) {
  KeyFileDataProtection dp(keyPath());
  const QByteArray a = dp.protect("same text");
  const QByteArray b = dp.protect("same text");
  EXPECT_NE(a, b) << "every blob has its own nonce";
  // One format byte, a nonce of 12 bytes, as many bytes of ciphertext as the text has (9 here) and
  // a tag of 16 bytes: 38 in all.
  EXPECT_EQ(a.size(), 1 + 12 + 9 + 16);
  EXPECT_EQ(static_cast<unsigned char>(a[0]), KeyFileDataProtection::kFormatV1);
  EXPECT_FALSE(a.contains("same text"));
  // An empty text gives a result that is present but empty, which is different from the
  // std::nullopt of a failure.
  EXPECT_EQ(dp.unprotect(dp.protect(QByteArray())), QByteArray());
}

TEST(DataProtectionTest, ChangedOrForeignBytesDoNotUnprotect) {
  KeyFileDataProtection dp(keyPath());
  const QByteArray blob = dp.protect("secret");
  // Flips one bit in each byte in turn. The blob has 1 + 12 + 6 + 16 = 35 bytes, so byte 0 is the
  // format, 1 to 12 the nonce, 13 to 18 the ciphertext and 19 to 34 the tag; a change in any part
  // must be noticed.
  for (qsizetype i = 0; i < blob.size(); ++i) {
    QByteArray changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_EQ(dp.unprotect(changed), std::nullopt) << "byte " << i;
  }
  EXPECT_EQ(dp.unprotect(blob.left(blob.size() - 1)), std::nullopt);
  EXPECT_EQ(dp.unprotect(QByteArray()), std::nullopt);
  EXPECT_EQ(dp.unprotect("plain-token-of-an-earlier-version"), std::nullopt);

  // This object has its own path and never protects anything, so there is no key with which it
  // could open the blob.
  KeyFileDataProtection otherUser(keyPath());
  EXPECT_EQ(otherUser.unprotect(blob), std::nullopt);
}

TEST(DataProtectionTest, KeyIsReadBackByTheNextStart) {
  const QString path = keyPath();
  // Both objects here are temporaries. The second cannot use a key held in memory by the first and
  // has to read the file.
  const QByteArray blob = KeyFileDataProtection(path).protect("kept");
  EXPECT_EQ(KeyFileDataProtection(path).unprotect(blob), QByteArray("kept"));
}

TEST(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  // The race depends on timing, so it is repeated, each time with a path where no key exists yet.
  for (int round = 0; round < 20; ++round) {
    const QString path = keyPath();
    KeyFileDataProtection a(path), b(path);
    QByteArray blobA, blobB;
    std::thread t([&] { blobA = a.protect("from a"); });
    blobB = b.protect("from b");
    // blobA is written by the other thread and may be read only after the join.
    t.join();
    // Each object opens the blob of the other. This fails if one of them went on using a key that
    // lost the race for the file.
    ASSERT_EQ(b.unprotect(blobA), QByteArray("from a")) << "round " << round;
    ASSERT_EQ(a.unprotect(blobB), QByteArray("from b")) << "round " << round;
  }
}

TEST(DataProtectionTest, DamagedKeyFileIsReplaced) {
  const QString path = keyPath();
  test::writeFile(path, "short");
  KeyFileDataProtection dp(path);
  EXPECT_EQ(dp.unprotect(QByteArray(40, 'x')), std::nullopt);
  const QByteArray blob = dp.protect("after repair");
  EXPECT_EQ(QFileInfo(path).size(), 32);
  EXPECT_EQ(fileMode(path), 0600u);
  // A new object opens the blob, so the key used for it is the one now on disk and not just one in
  // memory.
  EXPECT_EQ(KeyFileDataProtection(path).unprotect(blob), QByteArray("after repair"));
}

// Only a key file read in full with the wrong size is replaced. One that cannot be read is kept as
// it is and protecting fails saying why: replacing it would lose every secret it protects.
TEST(DataProtectionTest, UnreadableKeyFileIsKeptAndProtectFailsClearly) {
  struct Case {
    const char* name;
    // Puts the obstacle at the key path. The folder above it already exists when this runs.
    std::function<void(const QString& path)> make;
    const char* reason;
  };
  // The link target and the file without permission hold 32 bytes, the right size for a key, so
  // the refusal cannot be due to the length.
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const QString& path) {
         test::writeFile(path + QStringLiteral(".real"), QByteArray(32, 'k'));
         ASSERT_TRUE(QFile::link(path + QStringLiteral(".real"), path));
       },
       "symbolic link"},
      {"no permission",
       [](const QString& path) {
         test::writeFile(path, QByteArray(32, 'k'));
         ::chmod(QFile::encodeName(path).constData(), 0000);
       },
       "Permission denied"},
      {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() == 0 && std::string(c.name) == "no permission") continue;  // root reads it anyway
    const QString path = keyPath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    c.make(path);
    const QFileInfo before(path);
    KeyFileDataProtection dp(path);
    try {
      dp.protect("secret");
      // Reached only if protect returned without throwing, which EXPECT_THROW would report too,
      // but without giving access to the message checked below.
      ADD_FAILURE() << "protected without a readable key";
    } catch (const AppException& e) {
      EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.reason))) << e.message().toStdString();
      EXPECT_TRUE(e.message().contains(path));
    }
    EXPECT_EQ(dp.unprotect(QByteArray(40, '\x56')), std::nullopt);
    const QFileInfo after(path);
    EXPECT_EQ(after.isSymLink(), before.isSymLink());
    EXPECT_EQ(after.isDir(), before.isDir());
    EXPECT_EQ(after.lastModified(), before.lastModified()) << "the key file was replaced";
    ::chmod(QFile::encodeName(path).constData(), 0600);
  }
}

TEST(DataProtectionTest, ProtectedFormIsRecognisedWithoutTheKey) {
  KeyFileDataProtection dp(keyPath());
  const QByteArray blob = dp.protect("x");
  KeyFileDataProtection stranger(keyPath());
  EXPECT_TRUE(stranger.looksProtected(blob));
  EXPECT_EQ(stranger.unprotect(blob), std::nullopt);
  // Even an empty text gives 1 + 12 + 16 = 29 bytes, so 28 bytes cannot be a whole blob.
  EXPECT_FALSE(dp.looksProtected(blob.left(28)));
  // This text has 33 characters and would pass on length, so its content has to rule it out.
  EXPECT_FALSE(dp.looksProtected(QByteArray("plain-token-of-an-earlier-version")));
}

TEST(DataProtectionTest, UnusableFolderFailsLoudly) {
  // A file where the key's folder should be: no key can be made, and nothing is protected.
  const QString dir = test::freshDir(QStringLiteral("blocked"));
  test::writeFile(dir + QStringLiteral("/VedovOZI"), "not a folder");
  KeyFileDataProtection dp(dir + QStringLiteral("/VedovOZI/user-data.key"));
  EXPECT_THROW(dp.protect("x"), AppException);
  EXPECT_EQ(dp.unprotect(QByteArray(40, 'x')), std::nullopt);
}

TEST(DataProtectionTest, CurrentUserKeyLivesInTheDataFolder) {
  // HOME and XDG_DATA_HOME are the test's sandbox.
  EXPECT_EQ(KeyFileDataProtection::defaultKeyFilePath(),
            qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/VedovOZI/user-data.key"));
  auto dp = DataProtection::forCurrentUser();
  // Repeated calls return the same object, not merely an equal one.
  EXPECT_EQ(dp, DataProtection::forCurrentUser());
  EXPECT_EQ(dp->unprotect(dp->protect("x")), QByteArray("x"));
  EXPECT_EQ(fileMode(KeyFileDataProtection::defaultKeyFilePath()), 0600u);
}

}  // namespace
}  // namespace vedovozi
#endif  // _WIN32
