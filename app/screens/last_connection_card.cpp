#include "app/screens/last_connection_card.h"

#include "app/services/vpn/vpn_service.h"

namespace vedovozi {

LastConnectionCard::LastConnectionCard(QObject* parent) : QObject(parent) {
  _follow(VpnService::instance());
}

void LastConnectionCard::setVpn(VpnService* vpn) {
  if (vpn) _follow(*vpn);
}

void LastConnectionCard::_follow(VpnService& vpn) {
  QObject::disconnect(_vpnSub);
  _status = vpn.status();
  // The registration lives as long as this object.
  _vpnSub = QObject::connect(&vpn, &VpnService::statusChanged, this, [this](const VpnStatus& status) {
    _status = status;
    Q_EMIT statusChanged();
  });
  Q_EMIT statusChanged();
}

}  // namespace vedovozi
