#include "app/screens/account/devices_tab.h"

#include "app/errors.h"
#include "app/screens/account/sign_out.h"
#include "app/screens/home/dashboard_data.h"
#include "app/services/api_service.h"
#include "app/services/device_identity.h"
#include "app/services/vpn/vpn_service.h"

namespace vedovozi {

DevicesTab::DevicesTab(QObject* parent) : ScreenModel(parent) {}

Notices* DevicesTab::_noticeArea() const {
  return ctx().notices();
}

ApiService& DevicesTab::_apiService() const {
  return ctx().api();
}

VpnService& DevicesTab::_vpnService() const {
  return ctx().vpn();
}

Navigator* DevicesTab::_nav() const {
  return ctx().navigator();
}

bool DevicesTab::isThisDevice(const DeviceModel& device) {
  const std::optional<QString> mine = DeviceIdentity::id();
  return mine && !mine->isEmpty() && device.deviceId == *mine;
}

QString DevicesTab::lastSeenText(const std::optional<QString>& lastSeenAt) {
  // An empty time says as little as none.
  if (!lastSeenAt || lastSeenAt->isEmpty()) return QStringLiteral("Never seen");
  // A shorter time (a bare date) is shown as far as it goes.
  QString shown = lastSeenAt->left(16);
  shown.replace(QLatin1Char('T'), QLatin1Char(' '));
  return QStringLiteral("Last seen: ") + shown;
}

QVariantList DevicesTab::deviceCards() const {
  QVariantList out;
  if (!_devices) return out;
  for (const DeviceModel& d : *_devices) {
    const QString icon = d.platform == QLatin1String("android")   ? QStringLiteral("android")
                         : d.platform == QLatin1String("windows") ? QStringLiteral("windows")
                                                                  : QStringLiteral("other");
    out.append(QVariantMap{{QStringLiteral("name"), d.name},
                           {QStringLiteral("platform"), d.platform},
                           {QStringLiteral("icon"), icon},
                           {QStringLiteral("subtitle"), (isThisDevice(d) ? QStringLiteral("This device · ") : QString()) +
                                                            lastSeenText(d.lastSeenAt)},
                           {QStringLiteral("active"), d.isActive},
                           {QStringLiteral("thisDevice"), isThisDevice(d)}});
  }
  return out;
}

QString DevicesTab::chipText() const {
  if (!_deviceLimit || !_devices) return QString();
  qint64 active = 0;
  for (const DeviceModel& d : *_devices)
    if (d.isActive) ++active;
  return QString::number(active) + QStringLiteral(" / ") + QString::number(*_deviceLimit) + QStringLiteral(" used");
}

QString DevicesTab::revokeDialogText() const {
  if (!_confirming) return QString();
  const QString text = QStringLiteral("'") + _confirming->name +
                       QStringLiteral("' will no longer count against your device limit and its sessions will stop "
                                      "working.");
  // Its sessions include the one this client is signed in with.
  if (isThisDevice(*_confirming))
    return text + QStringLiteral("\n\nThis is the device you are using: revoking it signs this client out, and "
                                 "you will have to sign in again.");
  return text;
}

void DevicesTab::open() {
  if (_opened) return;
  _opened = true;
  load();
}

void DevicesTab::reload() {
  load();
}

QCoro::Task<void> DevicesTab::load() {
  QPointer<DevicesTab> self(this);
  // Loads overlap (a pull-down during a revocation's reload): only the newest one is shown.
  const quint64 serial = ++_loadSerial;
  ApiService& api = _apiService();
  // A context handed over by its owner may go with the tab while a call waits.
  QPointer<ScreenContext> context(&ctx());
  const std::optional<QString> token = context->sessionToken();
  std::exception_ptr failure;
  try {
    QList<DeviceModel> devices = co_await api.devices();
    if (!self || serial != _loadSerial) co_return;
    _devices = std::move(devices);
    _error.clear();
    Q_EMIT changed();
    const MeResult me = co_await api.me();
    // The account's state is kept whether or not the tab is still shown: it is the newest.
    DashboardTabData::store(me, false);
    if (!self || serial != _loadSerial) co_return;
    _deviceLimit = me.sub && me.sub->deviceLimit ? me.sub->deviceLimit : std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A session the backend no longer accepts is not an error to show here: it ends.
    // (The wait is its own statement: GCC miscompiles co_await inside && and ||.)
    bool ended = false;
    if (context) ended = co_await context->endIfRejected(failure, token);
    if (ended) co_return;
    if (!self || serial != _loadSerial) co_return;
    _error = errorText(failure);
  }
  Q_EMIT changed();
}

void DevicesTab::askRevoke(int index) {
  if (!_devices || index < 0 || index >= _devices->size() || !_devices->at(index).isActive) return;
  _confirming = _devices->at(index);
  Q_EMIT revokeDialogChanged();
}

void DevicesTab::answerRevoke(bool yes) {
  if (!_confirming) return;
  const DeviceModel device = *_confirming;
  _confirming.reset();
  Q_EMIT revokeDialogChanged();
  if (yes) revoke(device);
}

QCoro::Task<void> DevicesTab::revoke(DeviceModel device) {
  QPointer<DevicesTab> self(this);
  // A context handed over by its owner may go with the tab while a call waits.
  QPointer<ScreenContext> context(&ctx());
  const std::optional<QString> token = context->sessionToken();
  std::exception_ptr failure;
  try {
    co_await _apiService().revokeDevice(device);
    if (isThisDevice(device)) {
      // The backend has ended this client's session with the device: sign out here too (the
      // connection first), whether or not the tab is still shown, and go to the login screen.
      Navigator* nav = _nav();
      QPointer<Navigator> guard(nav);
      co_await signOutForGood(_apiService(), _vpnService());
      if (guard) guard->replaceAll(QStringLiteral("/login"));
      co_return;
    }
    if (!self) co_return;
    co_await load();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  bool ended = false;
  if (context) ended = co_await context->endIfRejected(failure, token);
  if (!ended && self) _noticeArea()->show(errorText(failure));
}

}  // namespace vedovozi
