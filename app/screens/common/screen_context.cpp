#include "app/screens/common/screen_context.h"

#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/screens/home/vpn_state.h"
#include "app/services/api_service.h"
#include "app/services/app_settings.h"
#include "app/services/session.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn/vpn_service.h"
#include "app/shell/shell.h"

namespace vedovozi {

ScreenContext::ScreenContext(QObject* parent) : QObject(parent) {}

ScreenContext::ScreenContext(Parts parts, QObject* parent) : QObject(parent), _parts(std::move(parts)) {}

ScreenContext::~ScreenContext() = default;

ScreenContext& ScreenContext::application() {
  // The parts are looked up when used: the process-wide services are made on first use.
  static ScreenContext* context = new ScreenContext();
  return *context;
}

Navigator* ScreenContext::navigator() const {
  return _parts.navigator ? _parts.navigator : Shell::instance().navigator();
}

Notices* ScreenContext::notices() const {
  return _parts.notices ? _parts.notices : Shell::instance().notices();
}

ApiService& ScreenContext::api() const {
  return _parts.api ? *_parts.api : ApiService::instance();
}

VpnService& ScreenContext::vpn() const {
  return _parts.vpn ? *_parts.vpn : VpnService::instance();
}

VpnState& ScreenContext::vpnState() const {
  return VpnState::of(vpn());
}

SystemTrayService& ScreenContext::tray() const {
  return _parts.tray ? *_parts.tray : SystemTrayService::instance();
}

AppSettings& ScreenContext::settings() const {
  return _parts.settings ? *_parts.settings : AppSettings::instance();
}

std::shared_ptr<Preferences> ScreenContext::preferences() const {
  return _parts.preferences ? _parts.preferences : Preferences::user();
}

std::optional<QString> ScreenContext::sessionToken() const {
  return api().session().token;
}

QCoro::Task<bool> ScreenContext::endIfRejected(std::exception_ptr failure, std::optional<QString> tokenUsed) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    if (e.statusCode() != 401) co_return false;
  } catch (...) {
    co_return false;
  }
  SessionStore& session = api().session();
  // Signed out or signed in anew meanwhile: the rejected session is gone already, and what is
  // shown now belongs to that newer state.
  if (!session.hasToken() || session.token != tokenUsed) co_return true;
  QPointer<Navigator> nav(navigator());
  // Whoever ended it (another device revoking this one, the backend's expiry) is not overruled by
  // the login screen signing straight back in with the remembered password; the options stay for
  // the next start.
  session.signedOutThisRun = true;
  co_await session.clear();
  if (nav) nav->replaceAll(QStringLiteral("/login"));
  co_return true;
}

void ScreenModel::setContext(ScreenContext* context) {
  if (_context == context) return;
  _context = context;
  Q_EMIT contextChanged();
}

}  // namespace vedovozi
