// Platform power, VPN and DNS diagnostics; a desktop has fixed answers.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class OemBattery {
 public:
  // Each answers "n/a (desktop)": the desktop client installs no VPN interface, no system VPN and
  // no tun2socks, and the system's DNS is not its business.
  static QCoro::Task<QString> vpnInterfaces();
  static QCoro::Task<QString> systemVpn();
  static QCoro::Task<QString> tun2socks();
  static QCoro::Task<QString> privateDnsInfo();
};

}  // namespace vedovozi
