#include "app/screens/account/plan_detail_screen.h"

#include "app/errors.h"
#include "app/screens/account/plan_texts.h"
#include "app/screens/home/dashboard_data.h"
#include "app/services/api_service.h"
#include "app/services/url_launcher.h"

namespace vedovozi {

PlanDetailScreen::PlanDetailScreen(QObject* parent) : ScreenModel(parent) {
  // The note on the current plan follows the account cache.
  QObject::connect(DashboardTabData::notifier(), SIGNAL(changed()), this, SIGNAL(changed()));
}

Navigator* PlanDetailScreen::_nav() const {
  return ctx().navigator();
}

Notices* PlanDetailScreen::_noticeArea() const {
  return ctx().notices();
}

ApiService& PlanDetailScreen::_apiService() const {
  return ctx().api();
}

void PlanDetailScreen::setPlanValue(const QVariant& plan) {
  if (plan.canConvert<PlanModel>()) setPlan(plan.value<PlanModel>());
}

void PlanDetailScreen::setPlan(const PlanModel& plan) {
  _plan = plan;
  Q_EMIT changed();
}

void PlanDetailScreen::setPeriod(const QString& period) {
  if (_period == period || period.isEmpty()) return;
  _period = period;
  Q_EMIT changed();
}

QVariantMap PlanDetailScreen::texts() const {
  QVariantMap t = plan_texts::forPeriod(_plan, _period);
  t.insert(QStringLiteral("descriptionText"),
           _plan.description.isEmpty() ? QStringLiteral("Everything you need to stay private online.")
                                       : _plan.description);
  t.insert(QStringLiteral("saveBadge"),
           QStringLiteral("SAVE ") + QString::number(plan_texts::discount(_plan, _period)) + QLatin1Char('%'));
  t.insert(QStringLiteral("periodLabel"), plan_texts::periodLabel(_period));
  t.insert(QStringLiteral("currentPlanNote"), plan_texts::currentPlanNote(_plan, _period));
  t.insert(QStringLiteral("perLine"), QStringLiteral("per ") + plan_texts::periodShort(_period) +
                                          QStringLiteral(" · ") + _plan.dataLabel() + QStringLiteral(" · ") +
                                          QString::number(_plan.deviceLimit) + QStringLiteral(" devices"));
  return t;
}

QVariantList PlanDetailScreen::features() const {
  auto row = [](const char* key, const QString& label, const QString& value) {
    return QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("value"), value}};
  };
  return {row("speed", QStringLiteral("Connection speed"), _plan.speedLabel()),
          row("data", QStringLiteral("Data per month"), _plan.dataLabel()),
          row("devices", QStringLiteral("Simultaneous devices"), QString::number(_plan.deviceLimit)),
          row("locations", QStringLiteral("Server locations"), QStringLiteral("Included by this plan")),
          row("support", QStringLiteral("Support"), QStringLiteral("Email support included"))};
}

QVariantList PlanDetailScreen::segments() const {
  return plan_texts::segments();
}

void PlanDetailScreen::buy() {
  if (_buying || !plan_texts::hasPrice(_plan, _period)) return;
  buyAsync();
}

QCoro::Task<void> PlanDetailScreen::buyAsync() {
  // Nothing to buy for a period the plan has no price for ("Buy now" is disabled then).
  if (_buying || !plan_texts::hasPrice(_plan, _period)) co_return;
  QPointer<PlanDetailScreen> self(this);
  _buying = true;
  _error.clear();
  Q_EMIT changed();
  // What was chosen when "Buy now" was pressed, whatever the segments do meanwhile.
  const QString planId = _plan.id;
  const QString period = _period;
  ApiService& api = _apiService();
  const std::shared_ptr<UrlLauncher> launcher = _launcher ? _launcher : UrlLauncher::current();
  try {
    const SubscriptionInfo request = co_await api.subscribe(planId, period);
    co_await DashboardTabData::load(api);
    if (DashboardTabData::stripeEnabled.value_or(false)) {
      const CheckoutResult checkout = co_await api.checkout(request.id);
      const LinkOpening opening = openBackendLink(*launcher, checkout.url, api.apiBase());
      if (!self || _closed) co_return;
      if (opening == LinkOpening::refused) {
        // Not a link to hand to the desktop, nor one to copy: the payment did not start.
        _noticeArea()->show(QString::fromUtf8(kRefusedLinkNotice), QStringLiteral("#B3261E"));
      } else if (opening == LinkOpening::failed) {
        _noticeArea()->show(QStringLiteral("Open this link to pay: ") + checkout.url);
      } else {
        // "Buy now" stays disabled until the dialog is closed.
        _setDialogOpen(true);
        co_return;
      }
    } else {
      if (!self || _closed) co_return;
      _noticeArea()->show(
          QStringLiteral("Request created — the administrator will activate it after payment confirmation."));
      _buying = false;
      Q_EMIT changed();
      _closed = true;
      _nav()->pop(true);
      co_return;
    }
  } catch (...) {
    if (!self || _closed) co_return;
    _error = errorText(std::current_exception());
  }
  _buying = false;
  Q_EMIT changed();
}

void PlanDetailScreen::back() {
  if (_closed) return;
  _closed = true;
  _nav()->pop();
}

void PlanDetailScreen::closePaymentDialog() {
  if (!_dialogOpen) return;
  _setDialogOpen(false);
  _buying = false;
  Q_EMIT changed();
}

void PlanDetailScreen::paidRefresh() {
  if (!_dialogOpen) return;
  _setDialogOpen(false);
  _buying = false;
  Q_EMIT changed();
  if (_closed) return;
  _closed = true;
  _nav()->pop(true);
}

void PlanDetailScreen::_setDialogOpen(bool open) {
  if (_dialogOpen == open) return;
  _dialogOpen = open;
  Q_EMIT paymentDialogOpenChanged();
}

}  // namespace vedovozi
