#include "app/services/oem_battery.h"

namespace vedovozi {

namespace {
const QString kDesktop = QStringLiteral("n/a (desktop)");
}

QCoro::Task<QString> OemBattery::vpnInterfaces() {
  co_return kDesktop;
}

QCoro::Task<QString> OemBattery::systemVpn() {
  co_return kDesktop;
}

QCoro::Task<QString> OemBattery::tun2socks() {
  co_return kDesktop;
}

QCoro::Task<QString> OemBattery::privateDnsInfo() {
  co_return kDesktop;
}

}  // namespace vedovozi
