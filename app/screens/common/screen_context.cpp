#include "app/screens/common/screen_context.h"

#include "app/platform/preferences.h"
#include "app/screens/home/vpn_state.h"
#include "app/services/api_service.h"
#include "app/services/app_settings.h"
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

void ScreenModel::setContext(ScreenContext* context) {
  if (_context == context) return;
  _context = context;
  Q_EMIT contextChanged();
}

}  // namespace vedovozi
