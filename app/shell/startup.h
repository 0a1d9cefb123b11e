// The start-up sequence of the application library: services in a fixed order, the automatic
// sign-in, the update check and the inputs of the root object.
#pragma once

#include "app/services/update_service.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace vedovozi {

class ApiService;
class SessionStore;
class VpnService;

// What the sequence knows of the stored session after ApiService::init.
struct StoredSession {
  std::optional<QString> token;
  std::optional<QString> email;
  bool autoLogin = false;
  std::optional<QString> savedPassword;
  bool hasToken = false;

  static StoredSession of(const SessionStore& store);
};

// The collaborators of each step, so that the sequence runs against real or stand-in services.
struct StartupSteps {
  std::function<QCoro::Task<void>()> loadDeviceIdentity;
  std::function<QCoro::Task<void>()> initApi;
  std::function<QCoro::Task<void>()> loadAppInfo;
  std::function<QCoro::Task<void>()> cleanupUpdates;
  std::function<QCoro::Task<void>()> recoverVpn;
  std::function<StoredSession()> session;
  std::function<QCoro::Task<void>()> handshake;
  std::function<QCoro::Task<void>(QString email, QString password)> login;
  std::function<QCoro::Task<std::optional<UpdateInfo>>()> checkUpdate;

  // The process-wide services.
  static StartupSteps production();
  // The given API and VPN services; identity, version and updates through the process-wide holders.
  static StartupSteps with(ApiService& api, VpnService& vpn);
};

struct StartupResult {
  bool hasToken = false;
  std::optional<UpdateInfo> mandatoryUpdate;
  std::optional<UpdateInfo> optionalUpdate;
};

struct UpdateInputs {
  std::optional<UpdateInfo> mandatoryUpdate;
  std::optional<UpdateInfo> optionalUpdate;
};

// The four conditions of the automatic sign-in.
bool wantsAutoLogin(const StoredSession& session);
// Mandatory: available, mandatory and a URL; optional: available and a URL, when not mandatory.
UpdateInputs updateInputs(const std::optional<UpdateInfo>& result);

// Steps 5 to 11, each awaited before the next. Errors of the service steps propagate; a failed
// sign-in and a failed update check do not.
QCoro::Task<StartupResult> runStartupSequence(StartupSteps steps);

}  // namespace vedovozi
