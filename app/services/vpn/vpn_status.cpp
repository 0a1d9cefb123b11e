#include "app/services/vpn/vpn_status.h"

namespace vedovozi {

QString phaseName(VpnPhase phase) {
  switch (phase) {
    case VpnPhase::disconnected:
      return QStringLiteral("disconnected");
    case VpnPhase::connecting:
      return QStringLiteral("connecting");
    case VpnPhase::connected:
      return QStringLiteral("connected");
    case VpnPhase::disconnecting:
      return QStringLiteral("disconnecting");
    case VpnPhase::lost:
      return QStringLiteral("lost");
  }
  return QStringLiteral("disconnected");
}

QString phaseText(VpnPhase phase) {
  return QStringLiteral("VpnPhase.") + phaseName(phase);
}

QString VpnStatus::humanBytes(qint64 n) {
  if (n <= 0) return QStringLiteral("0 KB");
  if (n < 1000) return QString::number(n) + QStringLiteral(" B");
  const double d = static_cast<double>(n);
  if (n < 1000000) return QString::number(d / 1000.0, 'f', 1) + QStringLiteral(" KB");
  if (n < 1000000000) return QString::number(d / 1000000.0, 'f', 1) + QStringLiteral(" MB");
  return QString::number(d / 1000000000.0, 'f', 2) + QStringLiteral(" GB");
}

QString VpnStatus::humanSpeed(qint64 n) {
  return humanBytes(n) + QStringLiteral("/s");
}

QString VpnStatus::formatElapsed(qint64 seconds) {
  if (seconds < 0) seconds = 0;
  const qint64 h = seconds / 3600;
  const qint64 m = (seconds / 60) % 60;
  const qint64 s = seconds % 60;
  return QStringLiteral("%1:%2:%3")
      .arg(h, 2, 10, QLatin1Char('0'))
      .arg(m, 2, 10, QLatin1Char('0'))
      .arg(s, 2, 10, QLatin1Char('0'));
}

VpnStatus VpnStatus::initial() {
  return VpnStatus{};
}

}  // namespace vedovozi
