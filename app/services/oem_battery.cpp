#include "app/services/oem_battery.h"

namespace vedovozi {

QCoro::Task<QString> OemBattery::privateDnsInfo() {
  co_return QStringLiteral("n/a (desktop)");
}

}  // namespace vedovozi
