/*
 * Turns a plan and a billing-period code into the texts and flags that the QML views show.
 * forPeriod gathers the small helpers into one map, and segments pairs each code from periods with
 * its short label. The current-plan functions read the subscription held in DashboardTabData::sub
 * on each call and keep nothing, so a view has to ask again once that cache changes.
 */
#include "app/screens/account/plan_texts.h"

#include "app/screens/home/dashboard_data.h"

namespace vedovozi::plan_texts {

namespace {
QString money(const QString& currency, double amount) {
  return currency + QLatin1Char(' ') + QString::number(amount, 'f', 2);
}
}  // namespace

const QStringList& periods() {
  // Built on the first call and kept, so the returned reference stays valid.
  // PlansScreen::setPeriod accepts only codes found here, so a new period has to be added to this
  // list as well as to the label functions below.
  static const QStringList kPeriods = {QStringLiteral("monthly"), QStringLiteral("halfyear"),
                                       QStringLiteral("yearly")};
  return kPeriods;
}

QString segmentLabel(const QString& period) {
  if (period == QLatin1String("monthly")) return QStringLiteral("Monthly");
  if (period == QLatin1String("halfyear")) return QStringLiteral("6 mo");
  if (period == QLatin1String("yearly")) return QStringLiteral("Year");
  return period;
}

QString periodLabel(const QString& period) {
  if (period == QLatin1String("monthly")) return QStringLiteral("MONTHLY BILLING");
  if (period == QLatin1String("halfyear")) return QStringLiteral("6-MONTH BILLING");
  if (period == QLatin1String("yearly")) return QStringLiteral("YEARLY BILLING");
  return period.toUpper();
}

QString periodShort(const QString& period) {
  if (period == QLatin1String("monthly")) return QStringLiteral("month");
  if (period == QLatin1String("halfyear")) return QStringLiteral("6 months");
  if (period == QLatin1String("yearly")) return QStringLiteral("year");
  return period;
}

qint64 discount(const PlanModel& plan, const QString& period) {
  // Two kinds of absence end as 0: value() yields nullopt for a period that is not in the map, and
  // value_or covers both that and a stored null.
  return plan.discountPercent.value(period, std::nullopt).value_or(0);
}

bool discounted(const PlanModel& plan, const QString& period) {
  return plan.hasDiscount(period);
}

bool hasPrice(const PlanModel& plan, const QString& period) {
  return plan.prices.contains(period);
}

QString priceText(const PlanModel& plan, const QString& period) {
  // Looking up by iterator tells a missing price from a price of 0, which still shows as an
  // amount, such as "EUR 0.00".
  auto it = plan.prices.constFind(period);
  return it == plan.prices.constEnd() ? QString::fromLatin1(kNoPrice) : money(plan.currency, *it);
}

QString regularPriceText(const PlanModel& plan, const QString& period) {
  auto it = plan.regularPrices.constFind(period);
  return it == plan.regularPrices.constEnd() ? QString() : money(plan.currency, *it);
}

QVariantMap forPeriod(const PlanModel& plan, const QString& period) {
  const bool off = discounted(plan, period);
  const bool priced = hasPrice(plan, period);
  return {
      {QStringLiteral("name"), plan.name},
      {QStringLiteral("description"), plan.description},
      {QStringLiteral("discount"), discount(plan, period)},
      {QStringLiteral("discounted"), off},
      {QStringLiteral("hasPrice"), priced},
      {QStringLiteral("priceText"), priceText(plan, period)},
      // A struck-through regular price only beside a real, discounted price.
      {QStringLiteral("regularPriceText"), off && priced ? regularPriceText(plan, period) : QString()},
      {QStringLiteral("periodShort"), periodShort(period)},
      {QStringLiteral("speedLabel"), plan.speedLabel()},
      {QStringLiteral("dataLabel"), plan.dataLabel()},
      {QStringLiteral("devicesText"), QString::number(plan.deviceLimit) + QStringLiteral(" devices")},
  };
}

QVariantList segments() {
  QVariantList out;
  for (const QString& p : periods())
    out.append(QVariantMap{{QStringLiteral("code"), p}, {QStringLiteral("label"), segmentLabel(p)}});
  return out;
}

bool isCurrentPlan(const PlanModel& plan) {
  const auto& sub = DashboardTabData::sub;
  // A plan with an empty id never counts as current, even if the subscription's plan id is empty
  // too.
  return sub && sub->planId && !plan.id.isEmpty() && *sub->planId == plan.id;
}

QString currentPlanNote(const PlanModel& plan, const QString& period) {
  const auto& sub = DashboardTabData::sub;
  if (!sub) return QString();
  const QString name = sub->planName && !sub->planName->isEmpty() ? *sub->planName : QStringLiteral("Subscription");
  // Ten characters are the date part of an ISO 8601 time: "2031-05-04T10:00:00Z" becomes " (until
  // 2031-05-04)". Without an expiry the sentence simply closes up.
  const QString until = sub->expiresAt ? QStringLiteral(" (until ") + sub->expiresAt->left(10) + QLatin1Char(')')
                                       : QString();
  // Has to come before the isCurrentPlan test: that is false without a plan id, and the last text
  // would then claim that the current plan ends.
  if (!sub->planId) {
    // An older record without its plan: both outcomes, as the backend decides by the plan.
    return QStringLiteral("You have an active plan, ") + name + until +
           QStringLiteral(". Buying the same plan again adds to its time left; another plan replaces it as soon as "
                          "it is activated.");
  }
  if (isCurrentPlan(plan)) {
    // "month" and "year" need an article in this sentence, while "halfyear" falls through to
    // periodShort and reads "adds 6 months".
    const QString added = period == QLatin1String("monthly")   ? QStringLiteral("a month")
                          : period == QLatin1String("yearly")  ? QStringLiteral("a year")
                                                               : periodShort(period);
    return QStringLiteral("This is your current plan") + until + QStringLiteral(". Buying it again adds ") + added +
           QStringLiteral(" to the time left.");
  }
  return QStringLiteral("Your current plan, ") + name + until + QStringLiteral(", ends when ") + plan.name +
         QStringLiteral(" is activated: its remaining time is not carried over.");
}

}  // namespace vedovozi::plan_texts
