// "/plans": the plans the backend offers, with one billing-period switch that every card follows.
// A card opens the plan detail page for that plan and period; a purchase there refreshes the
// account cache when the page closes.
#pragma once

#include "app/models.h"
#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vedovozi {

class ApiService;

class PlansScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(PlansScreenModel)
  Q_PROPERTY(QString period READ period WRITE setPeriod NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)  // a list has arrived (it may be empty)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(QVariantList segments READ segments CONSTANT)

 public:
  explicit PlansScreen(QObject* parent = nullptr);

  QString period() const { return _period; }
  void setPeriod(const QString& period);
  bool loaded() const { return _plans.has_value(); }
  QString error() const { return _error; }
  const std::optional<QList<PlanModel>>& plans() const { return _plans; }
  // One map per plan for the current period (plan_texts::forPeriod).
  QVariantList cards() const;
  QVariantList segments() const;

  // Once, when the screen is built.
  Q_INVOKABLE void open();
  // The pull-down gesture.
  Q_INVOKABLE void reload();
  // A card: the detail page for plans()[index] and the current period.
  Q_INVOKABLE void openPlan(int index);

  QCoro::Task<void> load();

 Q_SIGNALS:
  void changed();

 private:
  Navigator* _nav() const;
  ApiService& _apiService() const;
  std::optional<QList<PlanModel>> _plans;
  QString _error;
  QString _period = QStringLiteral("monthly");
  quint64 _loadSerial = 0;
  bool _opened = false;
};

}  // namespace vedovozi
