// A VPN service for shell tests: the real service, with no system proxy control and a backend
// that accepts everything, put into any phase through its status.
#pragma once

#include "app/services/vpn/vpn_service.h"

#include <memory>

namespace vedovozi::test {

class AcceptingBackend : public VpnBackend {
 public:
  QCoro::Task<void> registerDevice() override { co_return; }
  QCoro::Task<void> reportUsage(qint64, qint64) override {
    ++reports;
    co_return;
  }
  int reports = 0;
};

inline VpnServiceOptions standInOptions() {
  VpnServiceOptions options;
  options.systemProxy = SystemProxyKind::none;
  options.backend = std::make_shared<AcceptingBackend>();
  return options;
}

inline VpnStatus statusIn(VpnPhase phase, const QString& node = QStringLiteral("Frankfurt 1")) {
  VpnStatus status = VpnStatus::initial();
  status.phase = phase;
  status.nodeName = phase == VpnPhase::disconnected ? QString() : node;
  return status;
}

}  // namespace vedovozi::test
