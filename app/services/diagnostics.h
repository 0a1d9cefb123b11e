// The diagnostics text a user pastes into a support chat: a few header lines about this program
// and the connection, then the newest lines of the in-memory log. The Servers tab and the tray's
// "Copy Diagnostics" copy the same text.
#pragma once

#include "app/services/vpn/vpn_status.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class Diagnostics {
 public:
  // The report for `status` at the local time given in microseconds since 1970.
  static QCoro::Task<QString> text(VpnStatus status, qint64 epochMicros);
  // The same, now.
  static QCoro::Task<QString> text(VpnStatus status);

  // YYYY-MM-DDTHH:MM:SS.mmm in local time, with three more digits when the microseconds are not 0.
  static QString stamp(qint64 epochMicros);
  // "windows Windows 11 Version 23H2" on Windows; elsewhere the kernel's name and the system's
  // own description ("linux Debian GNU/Linux 12 (bookworm)"), so a report says where it came from.
  static QString platform();
  static qint64 nowMicros();
};

}  // namespace vedovozi
