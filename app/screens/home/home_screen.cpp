#include "app/screens/home/home_screen.h"

#include "app/errors.h"
#include "app/screens/home/dashboard_data.h"
#include "app/screens/home/vpn_state.h"
#include "app/services/api_service.h"
#include "app/services/session.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/shell.h"

#include <QFile>

namespace vedovozi {

HomeScreen::HomeScreen(QObject* parent) : ScreenModel(parent) {
  QObject::connect(DashboardTabData::notifier(), SIGNAL(changed()), this, SIGNAL(devicesChanged()));
  QObject::connect(&Shell::instance(), &Shell::homeTabRequested, this, [this](const QString& tab) {
    if (tab == QLatin1String("servers")) _onNav(1);
  });
}

HomeScreen::~HomeScreen() = default;

Navigator* HomeScreen::_nav() const {
  return ctx().navigator();
}

ApiService& HomeScreen::_apiService() const {
  return ctx().api();
}

VpnService& HomeScreen::_vpnService() const {
  return ctx().vpn();
}

SystemTrayService& HomeScreen::_trayService() const {
  return ctx().tray();
}

int HomeScreen::devicesUsed() const {
  return static_cast<int>(DashboardTabData::devicesUsed.value_or(0));
}

int HomeScreen::deviceLimit() const {
  const auto& sub = DashboardTabData::sub;
  return sub && sub->deviceLimit ? static_cast<int>(*sub->deviceLimit) : 0;
}

QString HomeScreen::badgeText() const {
  return QString::number(devicesUsed()) + QLatin1Char('/') + QString::number(deviceLimit());
}

void HomeScreen::_onVpnState(const VpnState& state) {
  // A connect registers this device with the backend, so the account's device count may have
  // changed: reload the account cache (the badge and the cards follow it).
  if (state.connected() && state.previousPhase() != VpnPhase::connected) _reloadAccount();
}

QCoro::Task<void> HomeScreen::_reloadAccount() {
  QPointer<HomeScreen> self(this);
  ApiService& api = _apiService();
  const QString account = VpnBackend::accountOf(api);
  try {
    const MeResult me = co_await api.me();
    // Signed out (or signed in as someone else) meanwhile: the answer is not this account's any more.
    if (!self || VpnBackend::accountOf(api) != account) co_return;
    DashboardTabData::store(me);
  } catch (...) {
    if (!self) co_return;
    // The next refresh shows what is wrong; the badge keeps the last known count.
    VpnLog::warn(QStringLiteral("home: account reload after connect failed: ") +
                 errorText(std::current_exception()));
  }
}

void HomeScreen::setOptionalUpdate(const QVariant& update) {
  _optionalUpdate = update;
  Q_EMIT optionalUpdateChanged();
}

QVariant HomeScreen::takeOptionalUpdate() {
  if (_updateOffered) return QVariant::fromValue(nullptr);
  _updateOffered = true;
  return _optionalUpdate;
}

QString HomeScreen::tabComponent(int index) {
  switch (index) {
    case 0: return QStringLiteral("DashboardTab");
    case 1: return QStringLiteral("ServersTab");
    case 2: return QStringLiteral("DevicesTab");
    case 3: return QStringLiteral("AccountTab");
    default: return QString();
  }
}

QString HomeScreen::tabLabel(int index) {
  switch (index) {
    case 0: return QStringLiteral("Home");
    case 1: return QStringLiteral("Servers");
    case 2: return QStringLiteral("Devices");
    case 3: return QStringLiteral("Account");
    default: return QString();
  }
}

QUrl HomeScreen::componentUrl(const QString& name) {
  return QUrl(QStringLiteral("qrc:/VedovOZI/") + name + QStringLiteral(".qml"));
}

bool HomeScreen::componentExists(const QString& name) {
  return !name.isEmpty() && QFile::exists(QStringLiteral(":/VedovOZI/") + name + QStringLiteral(".qml"));
}

void HomeScreen::start() {
  if (_started) return;
  _started = true;
  refresh();
  // The connection's every status reaches the tray while this screen exists: the connection is
  // owned by this object and ends with it. The tray reads the same state as every view.
  SystemTrayService& tray = _trayService();
  VpnState& state = VpnState::of(_vpnService());
  QObject::connect(&state, &VpnState::changed, this, [this, &tray, &state] {
    tray.updateFromVpnStatus(state.status());
    _onVpnState(state);
  });
  tray.updateFromVpnStatus(state.status());
}

void HomeScreen::refresh() {
  refreshAsync();
}

void HomeScreen::_onNav(int index) {
  if (_tab == index) return;
  _tab = index;
  Q_EMIT tabChanged();
}

QCoro::Task<void> HomeScreen::refreshAsync() {
  QPointer<HomeScreen> self(this);
  const quint64 mine = ++_refreshes;
  _setError(std::nullopt);
  _setLoading(true);
  ApiService& api = _apiService();
  QPointer<ScreenContext> context(&ctx());
  const std::optional<QString> token = context->sessionToken();
  std::exception_ptr failed;
  std::optional<QString> failure;
  try {
    co_await DashboardTabData::load(api);
    if (!self) co_return;
  } catch (...) {
    failed = std::current_exception();
    failure = errorText(failed);
  }
  // The session is no longer valid: it ends, and nothing leads back to this screen.
  bool ended = false;
  if (failed && context) ended = co_await context->endIfRejected(failed, token);
  if (ended) co_return;
  // A newer refresh started while this one waited owns the state now.
  if (!self || mine != _refreshes) co_return;
  if (failure) _setError(*failure);
  ++_generation;
  _setLoading(false);
}

void HomeScreen::_setLoading(bool loading) {
  if (_loading == loading) return;
  _loading = loading;
  Q_EMIT loadingChanged();
}

void HomeScreen::_setError(std::optional<QString> error) {
  if (_error == error) return;
  _error = error;
  Q_EMIT errorChanged();
}

}  // namespace vedovozi
