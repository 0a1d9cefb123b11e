// State the engine's modules share beyond the fields of VpnService. Internal to app/services/vpn.
#pragma once

#include "app/errors.h"
#include "app/services/vpn/async_lock.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"

class QTimer;

namespace vedovozi {

// Thrown inside a connect that a disconnect has overtaken: it stops and publishes nothing more.
class ConnectOvertaken : public AppException {
 public:
  ConnectOvertaken() : AppException(QStringLiteral("Connect was cancelled by a disconnect.")) {}
};

struct VpnService::Private {
  // Identity of the current connection: a connect, a disconnect and every end of a connection
  // move it on, so that a step belonging to an earlier one recognises that it is stale.
  quint64 connection = 0;

  AsyncLock proxyLock;  // backup, apply and restore never interleave
  AsyncLock statsLock;  // one statistics call at a time, so resetting and live reads stay consistent

  // System proxy of the current connect.
  bool backupTaken = false;
  SystemProxyKind activeKind = SystemProxyKind::none;
  GsettingsBackup savedGsettings;

  // Live values while connected.
  QTimer* liveTimer = nullptr;
  qint64 connectedAtMs = 0;
  qint64 liveAtMs = 0;
  qint64 liveUp = 0;  // bytes counted by the core in this connection at the last live sample
  qint64 liveDown = 0;
  bool liveBusy = false;

  // The current connect has started a core (so a missing _process means it ended).
  bool spawned = false;
  // The exit code of the last core that ended by itself.
  int lastExitCode = 0;
};

}  // namespace vedovozi
