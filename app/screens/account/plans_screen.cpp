/*
 * Loads the plan list, turns it into cards for the chosen period and opens the detail page for a
 * card. The cards are rebuilt from _plans and _period on each read, so a change to either only has
 * to emit changed().
 */
#include "app/screens/account/plans_screen.h"

#include "app/errors.h"
#include "app/screens/account/plan_texts.h"
#include "app/screens/home/dashboard_data.h"
#include "app/services/api_service.h"
#include "app/shell/guarded.h"

namespace vedovozi {

PlansScreen::PlansScreen(QObject* parent) : ScreenModel(parent) {
  // The current-plan mark follows the account cache (a purchase reloads it).
  QObject::connect(DashboardTabData::notifier(), SIGNAL(changed()), this, SIGNAL(changed()));
}

Navigator* PlansScreen::_nav() const {
  return ctx().navigator();
}

ApiService& PlansScreen::_apiService() const {
  return ctx().api();
}

void PlansScreen::setPeriod(const QString& period) {
  // An unknown code is ignored and the old period stays, so the cards are never built for a period
  // without a segment.
  if (_period == period || !plan_texts::periods().contains(period)) return;
  _period = period;
  Q_EMIT changed();
}

QVariantList PlansScreen::cards() const {
  QVariantList out;
  if (_plans)
    for (const PlanModel& plan : *_plans) {
      QVariantMap card = plan_texts::forPeriod(plan, _period);
      card.insert(QStringLiteral("currentPlan"), plan_texts::isCurrentPlan(plan));
      out.append(card);
    }
  return out;
}

QVariantList PlansScreen::segments() const {
  return plan_texts::segments();
}

void PlansScreen::open() {
  if (_opened) return;
  // Set before the answer arrives, so open() does not repeat a failed first load; reload() does.
  _opened = true;
  load();
}

void PlansScreen::reload() {
  load();
}

QCoro::Task<void> PlansScreen::load() {
  QPointer<PlansScreen> self(this);
  // A pull-down while an earlier load still runs: only the newest answer is shown.
  const quint64 serial = ++_loadSerial;
  ApiService& api = _apiService();
  try {
    QList<PlanModel> plans = co_await api.plans();
    // self is tested first because _loadSerial belongs to the screen, which may be gone after the
    // wait. With loads 1 and 2 running, answer 1 finds the serial at 2 and is dropped.
    if (!self || serial != _loadSerial) co_return;
    _plans = std::move(plans);
    _error.clear();
  } catch (...) {
    if (!self || serial != _loadSerial) co_return;
    // _plans is left alone, so after a failed reload the earlier cards remain beside the error.
    _error = errorText(std::current_exception());
  }
  Q_EMIT changed();
}

void PlansScreen::openPlan(int index) {
  if (!_plans || index < 0 || index >= _plans->size()) return;
  Navigator* nav = _nav();
  const QVariantMap properties{{QStringLiteral("plan"), QVariant::fromValue(_plans->at(index))},
                               {QStringLiteral("period"), _period}};
  if (!nav->pushPage(QStringLiteral("PlanDetailScreen"), properties)) return;
  // Taken now, so the callback reloads through the service that was in the context when the page
  // opened.
  ApiService* api = &_apiService();
  nav->whenClosed(this, [api](const QVariant& result) {
    // A purchase step happened there: the account now has a request (or a payment) to show.
    if (result.toBool()) runGuarded(DashboardTabData::load(*api));
  });
}

}  // namespace vedovozi
