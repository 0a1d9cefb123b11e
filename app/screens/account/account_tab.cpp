#include "app/screens/account/account_tab.h"

#include "app/errors.h"
#include "app/screens/account/sign_out.h"
#include "app/screens/home/dashboard_data.h"
#include "app/services/api_service.h"
#include "app/services/app_info.h"
#include "app/services/session.h"
#include "app/services/url_launcher.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/guarded.h"

namespace vedovozi {

namespace {

// The backend leaves a plan's name out only for records it no longer has the plan of.
QString planNameOf(const SubscriptionInfo& sub) {
  return sub.planName && !sub.planName->isEmpty() ? *sub.planName : QStringLiteral("Subscription");
}

QString dateOf(const QString& time) {
  return time.left(10);
}

}  // namespace

AccountTab::AccountTab(QObject* parent) : ScreenModel(parent) {
  QObject::connect(DashboardTabData::notifier(), SIGNAL(changed()), this, SIGNAL(changed()));
}

Navigator* AccountTab::_nav() const {
  return ctx().navigator();
}

Notices* AccountTab::_noticeArea() const {
  return ctx().notices();
}

ApiService& AccountTab::_apiService() const {
  return ctx().api();
}

VpnService& AccountTab::_vpnService() const {
  return ctx().vpn();
}

QString AccountTab::profileTitle() const {
  const auto& user = DashboardTabData::user;
  return user && !user->fullName.isEmpty() ? user->fullName : QStringLiteral("-");
}

QString AccountTab::profileSubtitle() const {
  const auto& user = DashboardTabData::user;
  return user ? user->email : QStringLiteral("-");
}

bool AccountTab::hasActive() const {
  return DashboardTabData::sub.has_value();
}

bool AccountTab::hasPending() const {
  return DashboardTabData::pending.has_value();
}

QString AccountTab::activeTitle() const {
  return hasActive() ? activeTitleFor(*DashboardTabData::sub) : QString();
}

QString AccountTab::activeSubtitle() const {
  return hasActive() ? activeSubtitleFor(*DashboardTabData::sub) : QString();
}

QString AccountTab::pendingTitle() const {
  return hasPending() ? pendingTitleFor(*DashboardTabData::pending) : QString();
}

QString AccountTab::pendingSubtitle() const {
  return hasPending() ? pendingSubtitleFor(*DashboardTabData::pending) : QString();
}

QString AccountTab::activeTitleFor(const SubscriptionInfo& sub) {
  return planNameOf(sub) + QStringLiteral(" (") + sub.periodLabel() + QLatin1Char(')');
}

QString AccountTab::activeSubtitleFor(const SubscriptionInfo& sub) {
  // The backend leaves speed and device limit out when the plan has none.
  const QString speed = sub.speedMbps && *sub.speedMbps > 0 ? QString::number(*sub.speedMbps) + QStringLiteral(" Mbps")
                                                            : QStringLiteral("Unlimited speed");
  const QString devices = sub.deviceLimit && *sub.deviceLimit > 0
                              ? QString::number(*sub.deviceLimit) + QStringLiteral(" devices")
                              : QStringLiteral("unlimited devices");
  return speed + QStringLiteral(" · ") + devices + QStringLiteral(" · until ") +
         (sub.expiresAt ? dateOf(*sub.expiresAt) : QStringLiteral("-"));
}

QString AccountTab::pendingTitleFor(const SubscriptionInfo& sub) {
  return planNameOf(sub) + QStringLiteral(" — awaiting activation");
}

QString AccountTab::pendingSubtitleFor(const SubscriptionInfo& sub) {
  return sub.periodLabel() + QStringLiteral(" · requested ") + (sub.startsAt ? dateOf(*sub.startsAt) : QString());
}

bool AccountTab::payOffered() const {
  return hasPending() && !_paying && DashboardTabData::stripeEnabled.value_or(false);
}

QString AccountTab::versionText() const {
  return QStringLiteral("VedovOZI v") + AppInfo::version() + QStringLiteral(" (build ") + AppInfo::buildNumber() +
         QStringLiteral(") · encrypted client (X25519 + AES-256-GCM)");
}

void AccountTab::pay() {
  if (_paying || !payOffered()) return;
  payAsync(DashboardTabData::pending->id);
}

QCoro::Task<void> AccountTab::payAsync(QString subscriptionId) {
  if (_paying) co_return;
  QPointer<AccountTab> self(this);
  _paying = true;
  Q_EMIT changed();
  ApiService& api = _apiService();
  const std::shared_ptr<UrlLauncher> launcher = _launcher ? _launcher : UrlLauncher::current();
  QPointer<ScreenContext> context(&ctx());
  const std::optional<QString> token = context->sessionToken();
  CheckoutResult checkout;
  std::exception_ptr failure;
  try {
    checkout = co_await api.checkout(subscriptionId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    bool ended = false;
    if (context) ended = co_await context->endIfRejected(failure, token);
    if (!self) co_return;
    if (!ended) _noticeArea()->show(errorText(failure));
    _paying = false;
    Q_EMIT changed();
    co_return;
  }
  if (!self) co_return;
  _paying = false;
  Q_EMIT changed();
  const LinkOpening opening = openBackendLink(*launcher, checkout.url, api.apiBase());
  if (!self) co_return;
  if (opening == LinkOpening::opened) {
    _dialogOpen = true;
    Q_EMIT changed();
  } else if (opening == LinkOpening::refused) {
    _noticeArea()->show(QString::fromUtf8(kRefusedLinkNotice), QStringLiteral("#B3261E"));
  } else {
    _noticeArea()->show(QStringLiteral("Could not open the browser. Pay from: ") + checkout.url);
  }
}

void AccountTab::closePaymentDialog() {
  if (!_dialogOpen) return;
  _dialogOpen = false;
  Q_EMIT changed();
}

void AccountTab::refreshStatus() {
  if (!_dialogOpen) return;
  closePaymentDialog();
  runGuarded(refreshAfterPayment());
}

QCoro::Task<void> AccountTab::refreshAfterPayment() {
  QPointer<AccountTab> self(this);
  co_await DashboardTabData::load(_apiService());
  if (!self) co_return;
  if (!DashboardTabData::sub)
    _noticeArea()->show(QStringLiteral("Not activated yet. Wait a few seconds and try again."),
                        QString::fromLatin1(kDarkOrange));
  else
    _noticeArea()->show(QStringLiteral("Subscription active: ") + planNameOf(*DashboardTabData::sub) +
                            QStringLiteral(" — enjoy!"),
                        QString::fromLatin1(kGreen));
  Q_EMIT changed();
}

void AccountTab::openPlans() {
  Navigator* nav = _nav();
  if (!nav->push(QStringLiteral("/plans"))) return;
  ApiService* api = &_apiService();
  // Whatever happened there, the account may have changed; the cache's notifier re-renders.
  nav->whenClosed(nav, [api](const QVariant&) { runGuarded(DashboardTabData::load(*api)); });
}

void AccountTab::logout() {
  if (_loggingOut) return;
  logoutAsync();
}

QCoro::Task<void> AccountTab::logoutAsync() {
  if (_loggingOut) co_return;
  QPointer<AccountTab> self(this);
  _loggingOut = true;
  Q_EMIT changed();
  co_await signOutForGood(_apiService(), _vpnService());
  if (!self) co_return;
  _loggingOut = false;
  Q_EMIT changed();
  _nav()->replaceAll(QStringLiteral("/login"));
}

}  // namespace vedovozi
