// The current-connection card's view of the connection: it reads the service's VpnState (the
// status stream), so its live traffic panel hides the moment the status reads disconnected.
#pragma once

#include "app/screens/home/dashboard_tab.h"
#include "app/services/vpn/vpn_status.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

namespace vedovozi {

class VpnService;

class LastConnectionCard : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(LastConnectionCardModel)
  // The card's status is not disconnected.
  // The dashboard it belongs to: the card follows that dashboard's VPN service.
  Q_PROPERTY(vedovozi::DashboardTab* dashboard READ dashboard WRITE setDashboard NOTIFY dashboardChanged)
  Q_PROPERTY(bool live READ live NOTIFY statusChanged)
  Q_PROPERTY(QString phase READ phase NOTIFY statusChanged)
  Q_PROPERTY(QString downSpeed READ downSpeed NOTIFY statusChanged)
  Q_PROPERTY(QString upSpeed READ upSpeed NOTIFY statusChanged)
  Q_PROPERTY(QString total READ total NOTIFY statusChanged)
  // A lost connection: "Connection lost: <reason>. <what the client does>"; empty otherwise.
  Q_PROPERTY(QString lossLine READ lossLine NOTIFY statusChanged)
  // An automatic reconnection is waiting or trying: "Cancel" stops it.
  Q_PROPERTY(bool canCancel READ canCancel NOTIFY statusChanged)

 public:
  explicit LastConnectionCard(QObject* parent = nullptr);
  DashboardTab* dashboard() const { return _dashboard; }
  void setDashboard(DashboardTab* dashboard);

  const VpnStatus& status() const { return _status; }
  bool live() const { return _status.phase != VpnPhase::disconnected; }
  QString phase() const { return phaseName(_status.phase); }
  QString downSpeed() const { return VpnStatus::humanSpeed(_status.downSpeed); }
  QString upSpeed() const { return VpnStatus::humanSpeed(_status.upSpeed); }
  QString total() const { return VpnStatus::humanBytes(_status.downTotal + _status.upTotal); }
  QString lossLine() const { return vedovozi::lossLine(_status); }
  bool canCancel() const {
    return !lossLine().isEmpty() && (_status.reconnectIn > 0 || _status.phase == VpnPhase::connecting);
  }
  Q_INVOKABLE void cancelReconnect();

 Q_SIGNALS:
  void statusChanged();
  void dashboardChanged();

 private:
  void _follow(VpnService& vpn);
  QMetaObject::Connection _vpnSub;
  QPointer<DashboardTab> _dashboard;
  VpnService* _following = nullptr;
  VpnStatus _status = VpnStatus::initial();
};

}  // namespace vedovozi
