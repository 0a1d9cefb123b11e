#include "app/platform/folders.h"

#include <QDir>
#include <QStandardPaths>

#ifdef _WIN32
#include "app/platform/win32/winapi.h"
#endif

namespace vedovozi {

QString userDocumentsFolder() {
#ifdef _WIN32
  if (const auto folder = winapi::documentsFolder(); folder && !folder->empty())
    return QDir::fromNativeSeparators(QString::fromStdWString(*folder));
#else
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!folder.isEmpty()) return folder;
#endif
  return QDir::homePath();
}

}  // namespace vedovozi
