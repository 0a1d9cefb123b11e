#include "app/shell/startup.h"

#include "app/errors.h"
#include "app/services/api_service.h"
#include "app/services/app_info.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"

namespace vedovozi {

StoredSession StoredSession::of(const SessionStore& store) {
  return StoredSession{store.token, store.email, store.autoLogin, store.savedPassword, store.hasToken()};
}

StartupSteps StartupSteps::with(ApiService& api, VpnService& vpn) {
  StartupSteps steps;
  steps.loadDeviceIdentity = [] { return DeviceIdentity::load(); };
  steps.initApi = [&api] { return api.init(); };
  steps.loadAppInfo = [] { return AppInfo::load(); };
  steps.cleanupUpdates = [] { return UpdateService::cleanup(); };
  steps.recoverVpn = [&vpn] { return vpn.recoverFromCrash(); };
  steps.session = [&api] { return StoredSession::of(api.session()); };
  steps.handshake = [&api] { return api.handshake(); };
  steps.login = [&api](QString email, QString password) -> QCoro::Task<void> {
    co_await api.login(std::move(email), std::move(password));
  };
  steps.checkUpdate = [] { return UpdateService::check(); };
  return steps;
}

StartupSteps StartupSteps::production() {
  // Every service is reached only when its step runs, so that the order of creation is the
  // order of the steps.
  StartupSteps steps;
  steps.loadDeviceIdentity = [] { return DeviceIdentity::load(); };
  steps.initApi = [] { return ApiService::instance().init(); };
  steps.loadAppInfo = [] { return AppInfo::load(); };
  steps.cleanupUpdates = [] { return UpdateService::cleanup(); };
  steps.recoverVpn = [] { return VpnService::instance().recoverFromCrash(); };
  steps.session = [] { return StoredSession::of(ApiService::instance().session()); };
  steps.handshake = [] { return ApiService::instance().handshake(); };
  steps.login = [](QString email, QString password) -> QCoro::Task<void> {
    co_await ApiService::instance().login(std::move(email), std::move(password));
  };
  steps.checkUpdate = [] { return UpdateService::check(); };
  return steps;
}

bool wantsAutoLogin(const StoredSession& s) {
  const bool noToken = !s.token || s.token->isEmpty();
  const bool password = s.savedPassword && !s.savedPassword->isEmpty();
  const bool email = s.email && !s.email->isEmpty();
  return noToken && s.autoLogin && password && email;
}

UpdateInputs updateInputs(const std::optional<UpdateInfo>& r) {
  UpdateInputs inputs;
  if (r && r->updateAvailable && r->mandatory && !r->url.isEmpty()) inputs.mandatoryUpdate = r;
  if (!inputs.mandatoryUpdate && r && r->updateAvailable && !r->url.isEmpty()) inputs.optionalUpdate = r;
  return inputs;
}

QCoro::Task<StartupResult> runStartupSequence(StartupSteps steps) {
  co_await steps.loadDeviceIdentity();
  VpnLog::log(QStringLiteral("start: device identity loaded"));
  co_await steps.initApi();
  VpnLog::log(QStringLiteral("start: api service initialised"));
  co_await steps.loadAppInfo();
  VpnLog::log(QStringLiteral("start: app info loaded"));
  co_await steps.cleanupUpdates();
  VpnLog::log(QStringLiteral("start: update leftovers removed"));
  co_await steps.recoverVpn();
  VpnLog::log(QStringLiteral("start: vpn crash recovery done"));

  const StoredSession stored = steps.session();
  if (wantsAutoLogin(stored)) {
    try {
      co_await steps.handshake();
      co_await steps.login(*stored.email, *stored.savedPassword);
      VpnLog::log(QStringLiteral("auto-login: success"));
    } catch (const std::exception& e) {
      VpnLog::error(QStringLiteral("auto-login: failed, showing login screen"), e);
    }
  }

  std::optional<UpdateInfo> update;
  try {
    update = co_await steps.checkUpdate();
  } catch (const std::exception& e) {
    // The check promises never to fail; should it, the start goes on without an offer.
    VpnLog::warn(QStringLiteral("start: update check failed: ") + errorText(e));
    update.reset();
  }
  const UpdateInputs inputs = updateInputs(update);

  StartupResult result;
  result.hasToken = steps.session().hasToken;
  result.mandatoryUpdate = inputs.mandatoryUpdate;
  result.optionalUpdate = inputs.optionalUpdate;
  VpnLog::log(QStringLiteral("start: first screen inputs hasToken=%1 mandatoryUpdate=%2 optionalUpdate=%3")
                  .arg(result.hasToken ? QStringLiteral("true") : QStringLiteral("false"),
                       result.mandatoryUpdate ? QStringLiteral("true") : QStringLiteral("false"),
                       result.optionalUpdate ? QStringLiteral("true") : QStringLiteral("false")));
  co_return result;
}

}  // namespace vedovozi
