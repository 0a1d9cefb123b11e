// Updates: the result of the update check and the service that checks, downloads and installs.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vedovozi {

struct UpdateInfo {
  bool updateAvailable = false;
  bool mandatory = false;
  QString version;
  QString notes;
  QString url;

  bool operator==(const UpdateInfo& other) const = default;
};

class UpdateService {
 public:
  // Removes what an earlier update left behind. Never fails. Not built yet: nothing to remove.
  static QCoro::Task<void> cleanup();
  // Asks the backend whether a newer build exists. Never fails; not built yet: no result.
  static QCoro::Task<std::optional<UpdateInfo>> check();
};

}  // namespace vedovozi
