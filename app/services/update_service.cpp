#include "app/services/update_service.h"

namespace vedovozi {

QCoro::Task<void> UpdateService::cleanup() {
  co_return;
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check() {
  co_return std::nullopt;
}

}  // namespace vedovozi
