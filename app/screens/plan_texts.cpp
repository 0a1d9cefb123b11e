#include "app/screens/plan_texts.h"

namespace vedovozi::plan_texts {

namespace {
QString money(const QString& currency, double amount) {
  return currency + QLatin1Char(' ') + QString::number(amount, 'f', 2);
}
}  // namespace

const QStringList& periods() {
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
  return plan.discountPercent.value(period, std::nullopt).value_or(0);
}

bool discounted(const PlanModel& plan, const QString& period) {
  return plan.hasDiscount(period);
}

bool hasPrice(const PlanModel& plan, const QString& period) {
  return plan.prices.contains(period);
}

QString priceText(const PlanModel& plan, const QString& period) {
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

}  // namespace vedovozi::plan_texts
