#include "app/services/vpn/vpn_service.h"

#include "app/errors.h"

#include <QProcess>
#include <QTimer>

namespace vedovozi {

struct VpnService::Private {};

VpnService& VpnService::instance() {
  static VpnService service;
  return service;
}

VpnService::VpnService(VpnServiceOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _d(std::make_unique<Private>()) {}

VpnService::~VpnService() = default;

const VpnStatus& VpnService::status() const {
  return _status;
}
bool VpnService::isConnected() const {
  return _status.phase != VpnPhase::disconnected;
}

QCoro::Task<void> VpnService::connect(VpnNode node) {
  (void)node;
  throw AppException(QStringLiteral("The VPN engine is not built yet."));
  co_return;
}
QCoro::Task<void> VpnService::disconnect() {
  co_return;
}
QCoro::Task<void> VpnService::verifyAlive() {
  co_return;
}
QCoro::Task<void> VpnService::recoverFromCrash() {
  co_return;
}

}  // namespace vedovozi
