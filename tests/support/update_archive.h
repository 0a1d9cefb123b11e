// Update archives for tests: ZIP files built entry by entry (names exactly as given, so that
// hostile names can be made too) and their detached Ed25519 signatures.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace vedovozi::test {

struct ZipEntry {
  QString name;        // stored as given ("data/", "..\\lib.dll", ...)
  QByteArray content;  // file entries only
  bool directory = false;
  int mode = 0644;  // POSIX permission bits kept in the entry's attributes
};

QByteArray makeZip(const QList<ZipEntry>& entries);

struct SigningKey {
  QByteArray privateKey;  // 32-byte seed
  QByteArray publicKey;   // 32 bytes
};
SigningKey newSigningKey();
QByteArray sign(const SigningKey& key, const QByteArray& message);

// Every file under `root` with its bytes, by relative path (folders as "name/" with no bytes).
QMap<QString, QByteArray> snapshot(const QString& root);

}  // namespace vedovozi::test
