/*
 * Builds ZIP archives through libzip, signs byte strings with Ed25519 and reads a folder tree into
 * a map. makeZip writes to a temporary folder and returns the file's bytes, so nothing stays on
 * disk. The signing functions only convert between QByteArray and the byte types of wire/.
 * Comparing two snapshots shows which files or folders were added, removed or changed.
 */
#include "tests/support/update_archive.h"

#include "wire/crypto.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <zip.h>

#include <stdexcept>

namespace vedovozi::test {

namespace {

// A view without a copy: the QByteArray has to outlive the call that uses it.
std::span<const std::uint8_t> span(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}
QByteArray bytes(const wire::Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

}  // namespace

QByteArray makeZip(const QList<ZipEntry>& entries) {
  QTemporaryDir dir;
  const QByteArray path = (dir.path() + QStringLiteral("/archive.zip")).toLocal8Bit();
  int error = 0;
  zip_t* zip = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  QList<QByteArray> keep;  // libzip reads the buffers when the archive is closed
  for (const ZipEntry& e : entries) {
    const QByteArray name = e.name.toUtf8();
    zip_int64_t index = -1;
    if (e.directory) {
      index = zip_dir_add(zip, name.constData(), ZIP_FL_ENC_UTF_8);
    } else {
      keep.append(e.content);
      zip_source_t* source =
          zip_source_buffer(zip, keep.last().constData(), static_cast<zip_uint64_t>(keep.last().size()), 0);
      index = zip_file_add(zip, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // libzip takes over the source when the entry is added; after a failure it still belongs to
      // the caller.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0)
      throw std::runtime_error(std::string("cannot add ") + name.constData() + ": " + zip_strerror(zip));
    // The upper 16 bits of the attributes hold the Unix mode, file type included: a file with 0644
    // becomes 0100644, or 0x81A4, and is stored as 0x81A40000.
    const zip_uint32_t type = e.directory ? 0040000u : 0100000u;
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (type | static_cast<zip_uint32_t>(e.mode)) << 16);
  }
  // The archive is written here, so the file can be read only after this call.
  if (zip_close(zip) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(zip));
  QFile file(QString::fromLocal8Bit(path));
  if (!entries.isEmpty() && !file.open(QIODevice::ReadOnly)) throw std::runtime_error("archive not written");
  // libzip writes nothing for an archive without entries; that is the 22-byte end record alone.
  if (entries.isEmpty()) return QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');
  return file.readAll();
}

SigningKey newSigningKey() {
  const wire::Ed25519KeyPair pair = wire::ed25519Generate();
  return SigningKey{bytes(pair.privateKey), bytes(pair.publicKey)};
}

QByteArray sign(const SigningKey& key, const QByteArray& message) {
  return bytes(wire::ed25519Sign(span(key.privateKey), span(message)));
}

QMap<QString, QByteArray> snapshot(const QString& root) {
  QMap<QString, QByteArray> out;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  const QDir base(root);
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    const QString rel = base.relativeFilePath(path);
    // A link to a folder is not treated as a folder: it gets an entry without the trailing slash.
    if (info.isDir() && !info.isSymLink()) {
      out.insert(rel + QLatin1Char('/'), QByteArray());
    } else {
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      out.insert(rel, f.readAll());
    }
  }
  return out;
}

}  // namespace vedovozi::test
