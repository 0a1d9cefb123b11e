// Texts of a plan for one billing period, shared by the plans screen and the plan detail screen.
// Prices and discounts are the backend's: nothing is computed here but the formatting.
#pragma once

#include "app/models.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vedovozi::plan_texts {

// The three billing periods in their order on the screens.
const QStringList& periods();
// "Monthly", "6 mo", "Year"; any other code as it is.
QString segmentLabel(const QString& period);
// "MONTHLY BILLING", "6-MONTH BILLING", "YEARLY BILLING"; any other code in capitals.
QString periodLabel(const QString& period);
// "month", "6 months", "year"; any other code as it is.
QString periodShort(const QString& period);

// The discount percent for the period, 0 when absent or null.
qint64 discount(const PlanModel& plan, const QString& period);
bool discounted(const PlanModel& plan, const QString& period);
bool hasPrice(const PlanModel& plan, const QString& period);
// "EUR 4.99"; "Not available" when the plan has no price for the period.
QString priceText(const PlanModel& plan, const QString& period);
// The regular price the same way; empty when the plan has none for the period (nothing to strike).
QString regularPriceText(const PlanModel& plan, const QString& period);
// What shows instead of a missing price.
inline constexpr const char* kNoPrice = "Not available";

// Everything a card or the detail screen shows for the period, for QML:
// name, description, discount, discounted, hasPrice, priceText, regularPriceText (empty unless
// discounted and present), periodShort, speedLabel, dataLabel, devicesText ("5 devices").
QVariantMap forPeriod(const PlanModel& plan, const QString& period);

// The account's active subscription (the account cache) is of this plan.
bool isCurrentPlan(const PlanModel& plan);
// What buying `plan` for `period` does to the active subscription, as the backend does it: the
// same plan again extends the time left, another plan starts when it is activated and ends the
// current one. Empty without an active subscription.
QString currentPlanNote(const PlanModel& plan, const QString& period);

// The segments for QML: [{code, label}].
QVariantList segments();

}  // namespace vedovozi::plan_texts

// A plan travels to the detail page inside a QVariant.
Q_DECLARE_METATYPE(vedovozi::PlanModel)
