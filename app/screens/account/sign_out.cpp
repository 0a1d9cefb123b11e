#include "app/screens/account/sign_out.h"

#include "app/errors.h"
#include "app/screens/home/dashboard_data.h"
#include "app/services/api_service.h"
#include "app/services/session.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"

namespace vedovozi {

QCoro::Task<void> signOutForGood(ApiService& api, VpnService& vpn) {
  // A connection left running would keep the proxy on the core and report its bytes under the next
  // account that signs in: end it first, while the token still bills the account that used it.
  if (vpn.isConnected()) {
    try {
      co_await vpn.disconnect();
    } catch (...) {
      VpnLog::warn(QStringLiteral("disconnect: before log-out failed: ") + errorText(std::current_exception()));
    }
  }
  bool signedOut = true;
  try {
    co_await api.logout();
  } catch (...) {
    signedOut = false;  // not shown: the stored login is cleared here instead
  }
  SessionStore& session = api.session();
  session.signedOutThisRun = true;
  try {
    if (!signedOut) co_await session.clear();
  } catch (...) {
    VpnLog::warn(QStringLiteral("log-out: the stored login could not be cleared: ") +
                 errorText(std::current_exception()));
  }
  // Signed out means signed out: with the password still remembered the next start would sign
  // straight back in. The e-mail stays to be filled in.
  try {
    co_await session.saveLoginOptions(false, session.email.value_or(QString()), QString(), session.rememberPassword);
  } catch (...) {
    VpnLog::warn(QStringLiteral("log-out: the remembered password could not be forgotten: ") +
                 errorText(std::current_exception()));
  }
  // The signed-out account's overview does not stay in memory for whoever signs in next.
  DashboardTabData::reset();
}

}  // namespace vedovozi
