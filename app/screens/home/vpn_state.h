// The one view of the connection every screen reads: the last status the VPN service published on
// its stream. The dashboard's card and buttons, the Servers tab's status bar, the tray and the
// devices badge all follow this object, so no screen keeps a "connected" of its own that could
// fall behind a disconnect from the tray or a core that exits by itself. One per VPN service; in
// QML the singleton `VpnState` is the process-wide service's.
#pragma once

#include "app/services/vpn/vpn_status.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

class QQmlEngine;
class QJSEngine;

namespace vedovozi {

class Notices;
class VpnService;

class VpnState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // "disconnected", "connecting", "connected", "disconnecting" or "lost".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  // Anything but disconnected: a connection is held (Disconnect is what the user can do).
  Q_PROPERTY(bool active READ active NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool inProgress READ inProgress NOTIFY changed)
  Q_PROPERTY(QString nodeName READ nodeName NOTIFY changed)
  Q_PROPERTY(QString downSpeed READ downSpeed NOTIFY changed)
  Q_PROPERTY(QString upSpeed READ upSpeed NOTIFY changed)
  Q_PROPERTY(QString total READ total NOTIFY changed)
  // A lost connection, also while it is being reconnected: the line that says why and what the
  // client does about it ("Connection lost: ...").
  Q_PROPERTY(bool lost READ lost NOTIFY changed)
  Q_PROPERTY(QString lossLine READ lossLine NOTIFY changed)

 public:
  // The state of `vpn`, made on first use and living as long as the service.
  static VpnState& of(VpnService& vpn);
  // The QML engine's singleton factory: the process-wide service's state, owned by C++.
  static VpnState* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

  const VpnStatus& status() const { return _status; }
  VpnService& service() const { return _vpn; }
  // The phase of the status before the current one (during `changed`: the one just left).
  VpnPhase previousPhase() const { return _previousPhase; }

  QString phase() const { return phaseName(_status.phase); }
  bool active() const { return _status.phase != VpnPhase::disconnected; }
  bool connected() const { return _status.phase == VpnPhase::connected; }
  bool inProgress() const {
    return _status.phase == VpnPhase::connecting || _status.phase == VpnPhase::disconnecting;
  }
  QString nodeName() const { return _status.nodeName; }
  QString downSpeed() const { return VpnStatus::humanSpeed(_status.downSpeed); }
  QString upSpeed() const { return VpnStatus::humanSpeed(_status.upSpeed); }
  QString total() const { return VpnStatus::humanBytes(_status.downTotal + _status.upTotal); }
  QString lossLine() const { return vedovozi::lossLine(_status); }
  bool lost() const { return !lossLine().isEmpty(); }

 Q_SIGNALS:
  // After every status the stream delivers (also one equal to the previous).
  void changed();

 private:
  explicit VpnState(VpnService& vpn);
  VpnService& _vpn;
  VpnStatus _status;
  VpnPhase _previousPhase = VpnPhase::disconnected;
};

// Tells the outcome of a connect to `nodeName` on `notices`, but only while it is true: nothing when
// the service is no longer connected to that node (a disconnect from the tray or a log-out overtook
// the connect), and the notice (with `alsoWithdraw`, the "Connecting to ..." before it) is taken
// back once the connection leaves connected, even while it still waits its turn in the queue.
void showWhileConnected(Notices* notices, VpnService& vpn, const QString& nodeName, const QString& text,
                        const QString& color, int durationMs, const QStringList& alsoWithdraw = {});

}  // namespace vedovozi
