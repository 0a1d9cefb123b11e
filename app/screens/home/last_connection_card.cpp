#include "app/screens/home/last_connection_card.h"

#include "app/screens/home/vpn_state.h"
#include "app/services/vpn/vpn_service.h"

namespace vedovozi {

LastConnectionCard::LastConnectionCard(QObject* parent) : QObject(parent) {}

void LastConnectionCard::setDashboard(DashboardTab* dashboard) {
  if (_dashboard == dashboard) return;
  if (_dashboard) QObject::disconnect(_dashboard, nullptr, this, nullptr);
  _dashboard = dashboard;
  if (dashboard) {
    _follow(dashboard->vpnService());
    // The dashboard learns its home screen or context (and with it the service) after it was
    // handed over.
    const auto refollow = [this] {
      if (_dashboard) _follow(_dashboard->vpnService());
    };
    QObject::connect(dashboard, &DashboardTab::homeChanged, this, refollow);
    QObject::connect(dashboard, &DashboardTab::connectedChanged, this, refollow);
  }
  Q_EMIT dashboardChanged();
}

void LastConnectionCard::_follow(VpnService& vpn) {
  if (_following == &vpn) return;
  _following = &vpn;
  QObject::disconnect(_vpnSub);
  VpnState& state = VpnState::of(vpn);
  _status = state.status();
  // The registration lives as long as this object.
  _vpnSub = QObject::connect(&state, &VpnState::changed, this, [this, &state] {
    _status = state.status();
    Q_EMIT statusChanged();
  });
  Q_EMIT statusChanged();
}

void LastConnectionCard::cancelReconnect() {
  if (_following) _following->cancelReconnect();
}

}  // namespace vedovozi
