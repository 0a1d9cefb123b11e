#include "app/screens/home/vpn_state.h"

#include "app/services/vpn/vpn_service.h"

#include <QJSEngine>

namespace vedovozi {

VpnState::VpnState(VpnService& vpn)
    : QObject(&vpn), _vpn(vpn), _status(vpn.status()), _previousPhase(_status.phase) {
  // The stream, not status(): status() runs one event-loop turn ahead of what listeners have been
  // told, and every view must show the same moment.
  QObject::connect(&vpn, &VpnService::statusChanged, this, [this](const VpnStatus& status) {
    _previousPhase = _status.phase;
    _status = status;
    Q_EMIT changed();
  });
}

VpnState& VpnState::of(VpnService& vpn) {
  if (auto* state = vpn.findChild<VpnState*>(QString(), Qt::FindDirectChildrenOnly)) return *state;
  return *new VpnState(vpn);
}

VpnState* VpnState::create(QQmlEngine*, QJSEngine*) {
  VpnState* state = &of(VpnService::instance());
  QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
  return state;
}

}  // namespace vedovozi
