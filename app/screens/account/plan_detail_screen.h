// The plan detail page (pushed by the plans screen with a plan and a period): the plan in full,
// the period choice, the price box and "Buy now". Buying creates a subscription request; with
// payments enabled the checkout page then opens in the browser, otherwise an administrator
// activates the request. The page closes with the result true after a purchase step.
#pragma once

#include "app/models.h"
#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class ApiService;
class UrlLauncher;

class PlanDetailScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(PlanDetailScreenModel)
  // The PlanModel in a QVariant, as the plans screen hands it over.
  Q_PROPERTY(QVariant plan READ planValue WRITE setPlanValue NOTIFY changed)
  Q_PROPERTY(QString period READ period WRITE setPeriod NOTIFY changed)
  Q_PROPERTY(bool buying READ buying NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool paymentDialogOpen READ paymentDialogOpen NOTIFY paymentDialogOpenChanged)
  // Derived texts for the chosen period: plan_texts::forPeriod plus descriptionText, saveBadge,
  // periodLabel, perLine.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
  Q_PROPERTY(QVariantList features READ features NOTIFY changed)
  Q_PROPERTY(QVariantList segments READ segments CONSTANT)

 public:
  explicit PlanDetailScreen(QObject* parent = nullptr);
  void setLauncher(std::shared_ptr<UrlLauncher> launcher) { _launcher = std::move(launcher); }

  QVariant planValue() const { return QVariant::fromValue(_plan); }
  void setPlanValue(const QVariant& plan);
  void setPlan(const PlanModel& plan);
  const PlanModel& plan() const { return _plan; }
  QString period() const { return _period; }
  void setPeriod(const QString& period);
  bool buying() const { return _buying; }
  QString error() const { return _error; }
  bool paymentDialogOpen() const { return _dialogOpen; }
  QVariantMap texts() const;
  QVariantList features() const;
  QVariantList segments() const;

  // "Buy now"; ignored while a purchase runs.
  Q_INVOKABLE void buy();
  // The back arrow: closes the page without a result.
  Q_INVOKABLE void back();
  // The payment dialog's buttons: "Close" keeps the page; "I paid — refresh" closes it with true.
  Q_INVOKABLE void closePaymentDialog();
  Q_INVOKABLE void paidRefresh();

  QCoro::Task<void> buyAsync();

 Q_SIGNALS:
  void changed();
  void paymentDialogOpenChanged();

 private:
  Navigator* _nav() const;
  Notices* _noticeArea() const;
  ApiService& _apiService() const;
  void _setDialogOpen(bool open);
  std::shared_ptr<UrlLauncher> _launcher;
  PlanModel _plan;
  QString _period = QStringLiteral("monthly");
  bool _buying = false;
  QString _error;
  bool _dialogOpen = false;
  bool _closed = false;
};

}  // namespace vedovozi
