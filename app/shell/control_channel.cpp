#include "app/shell/control_channel.h"

#include "app/services/vpn/vpn_service.h"
#include "app/shell/messenger.h"

namespace vedovozi {

QCoro::Task<QString> answerControlMessage(VpnService& vpn, QString message) {
  if (message == QLatin1String("check_vpn"))
    co_return vpn.isConnected() ? QStringLiteral("connected") : QStringLiteral("not_connected");
  if (message == QLatin1String("disconnect_vpn")) {
    co_await vpn.disconnect();
    co_return QStringLiteral("disconnected");
  }
  co_return QString();
}

void installControlChannel(Messenger& messenger, VpnService& vpn) {
  messenger.setHandler(kControlChannel,
                       [&vpn](QString message) { return answerControlMessage(vpn, std::move(message)); });
}

}  // namespace vedovozi
