#include "app/screens/home/vpn_state.h"

#include "app/services/vpn/vpn_service.h"
#include "app/shell/navigator.h"

#include <QJSEngine>
#include <QPointer>

#include <memory>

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

void showWhileConnected(Notices* notices, VpnService& vpn, const QString& nodeName, const QString& text,
                        const QString& color, int durationMs, const QStringList& alsoWithdraw) {
  if (!notices) return;
  QStringList texts = alsoWithdraw;
  // The service's own status: the state object follows its stream a moment later.
  if (vpn.status().phase != VpnPhase::connected || vpn.status().nodeName != nodeName) {
    for (const QString& t : texts) notices->withdraw(t);
    return;
  }
  notices->show(text, color, durationMs);
  texts << text;
  VpnState* state = &VpnState::of(vpn);
  QPointer<Notices> guard(notices);
  auto follow = std::make_shared<QMetaObject::Connection>();
  *follow = QObject::connect(state, &VpnState::changed, notices, [state, guard, texts, follow] {
    // A late "connecting" from the stream is not an end; leaving connected is.
    const VpnPhase phase = state->status().phase;
    if (phase == VpnPhase::connected || phase == VpnPhase::connecting) return;
    QObject::disconnect(*follow);
    if (!guard) return;
    for (const QString& t : texts) guard->withdraw(t);
  });
}

}  // namespace vedovozi
