// The application side of the control channel "dedav.vpn/control": the host asks whether a VPN
// connection is up and has it taken down before its window closes.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class Messenger;
class VpnService;

inline const QString kControlChannel = QStringLiteral("dedav.vpn/control");

// "check_vpn" -> "connected" / "not_connected"; "disconnect_vpn" -> "disconnected" once the
// disconnect has completed; any other text, compared exactly -> "".
QCoro::Task<QString> answerControlMessage(VpnService& vpn, QString message);

// Registers the handler on the channel; `vpn` must outlive the registration.
void installControlChannel(Messenger& messenger, VpnService& vpn);

}  // namespace vedovozi
