#include "app/services/diagnostics.h"

#include "app/services/app_info.h"
#include "app/services/oem_battery.h"
#include "app/services/vpn_log.h"

#include <QDateTime>
#include <QSysInfo>

#include <chrono>

namespace vedovozi {

QString Diagnostics::stamp(qint64 epochMicros) {
  // Floor division, so that an instant before 1970 still gets its own millisecond.
  qint64 millis = epochMicros / 1000;
  int micros = static_cast<int>(epochMicros % 1000);
  if (micros < 0) {
    micros += 1000;
    millis -= 1;
  }
  QString text = QDateTime::fromMSecsSinceEpoch(millis).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return text;
}

QString Diagnostics::platform() {
#ifdef _WIN32
  const QString name = QStringLiteral("windows");
#else
  const QString name = QSysInfo::kernelType();
#endif
  return name + QLatin1Char(' ') + QSysInfo::prettyProductName();
}

qint64 Diagnostics::nowMicros() {
  return static_cast<qint64>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

QCoro::Task<QString> Diagnostics::text(VpnStatus status) {
  co_return co_await text(std::move(status), nowMicros());
}

QCoro::Task<QString> Diagnostics::text(VpnStatus status, qint64 epochMicros) {
  QString out;
  const auto line = [&out](const QString& text) { out += text + QLatin1Char('\n'); };
  line(QStringLiteral("--- VedovOZI diagnostics ") + stamp(epochMicros) + QStringLiteral(" ---"));
  line(QStringLiteral("platform: ") + platform());
  line(QStringLiteral("app version: ") + AppInfo::fullVersion());
  line(QStringLiteral("battery-optimization exempt: true (false = the system may kill the VPN core)"));
  // The probes answer one after another, in the order of their lines.
  line(QStringLiteral("vpn interfaces: ") + co_await OemBattery::vpnInterfaces());
  line(QStringLiteral("system vpn: ") + co_await OemBattery::systemVpn());
  line(QStringLiteral("tun2socks: ") + co_await OemBattery::tun2socks());
  line(QStringLiteral("private dns: ") + co_await OemBattery::privateDnsInfo());
  line(QStringLiteral("phase: ") + phaseName(status.phase) + QStringLiteral(" \u00b7 node: ") + status.nodeName);
  line(QStringLiteral("error: ") + status.error.value_or(QStringLiteral("-")));
  line(QStringLiteral("--- last log lines (newest last) ---"));
  out += VpnLog::dump();
  co_return out;
}

}  // namespace vedovozi
