// The two backend calls the engine makes. The default implementation calls ApiService::instance().
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vedovozi {

class ApiService;

class VpnBackend {
 public:
  virtual ~VpnBackend() = default;
  virtual QCoro::Task<void> registerDevice() = 0;
  virtual QCoro::Task<void> reportUsage(qint64 up, qint64 down) = 0;
  // The signed-in account that reports go to (backend address and e-mail); empty when signed out
  // or unknown. Usage counted under one account is only ever reported while that account is signed in.
  virtual QString account() const { return QString(); }

  static std::shared_ptr<VpnBackend> api();
  // The account of an API client's session, in the form account() gives.
  static QString accountOf(const ApiService& api);
};

}  // namespace vedovozi
