// The connection phases and the immutable status snapshot the VPN service publishes.
#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace vedovozi {

// `lost`: a connection that was up no longer carries traffic (connection_watch.h); it is still
// held (the user disconnects, or the automatic reconnection brings it back).
enum class VpnPhase { disconnected, connecting, connected, disconnecting, lost };

// "connected"; used in log lines and diagnostics.
QString phaseName(VpnPhase phase);
// "VpnPhase.connected".
QString phaseText(VpnPhase phase);

struct VpnStatus {
  VpnPhase phase = VpnPhase::disconnected;
  QString nodeName;
  QString elapsed = QStringLiteral("00:00:00");
  qint64 upSpeed = 0;
  qint64 downSpeed = 0;
  qint64 upTotal = 0;
  qint64 downTotal = 0;
  std::optional<QString> error;
  std::optional<QString> exitInfo;
  // A lost connection, and the automatic reconnection's attempts: why it was declared lost, the
  // seconds until the next attempt (-1: none planned) and that attempt's number (0: none).
  std::optional<QString> lossReason;
  int reconnectIn = -1;
  int reconnectAttempt = 0;

  // Decimal units: "0 KB", "999 B", "1.0 KB", "1.5 MB", "1.00 GB".
  static QString humanBytes(qint64 n);
  static QString humanSpeed(qint64 n);
  // HH:MM:SS (hours keep counting past 99).
  static QString formatElapsed(qint64 seconds);
  static VpnStatus initial();

  bool operator==(const VpnStatus& other) const = default;
};

// The line every view shows for a lost or reconnecting status, e.g. "Connection lost: the node
// stopped answering. Reconnecting in 4 s…"; empty for any other status.
QString lossLine(const VpnStatus& status);

}  // namespace vedovozi

Q_DECLARE_METATYPE(vedovozi::VpnStatus)
