// The Account tab of the home screen: who is signed in, the active and the pending subscription
// (with "Pay" when payments are enabled), the way to the plans, "Log out" and the version line.
// It loads nothing when it opens: it shows the account cache, which the home screen fills.
#pragma once

#include "app/models.h"
#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vedovozi {

class ApiService;
class UrlLauncher;
class VpnService;

class AccountTab : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(AccountTabModel)
  Q_PROPERTY(QString profileTitle READ profileTitle NOTIFY changed)
  Q_PROPERTY(QString profileSubtitle READ profileSubtitle NOTIFY changed)
  Q_PROPERTY(bool hasActive READ hasActive NOTIFY changed)
  Q_PROPERTY(QString activeTitle READ activeTitle NOTIFY changed)
  Q_PROPERTY(QString activeSubtitle READ activeSubtitle NOTIFY changed)
  Q_PROPERTY(bool hasPending READ hasPending NOTIFY changed)
  Q_PROPERTY(QString pendingTitle READ pendingTitle NOTIFY changed)
  Q_PROPERTY(QString pendingSubtitle READ pendingSubtitle NOTIFY changed)
  Q_PROPERTY(bool payOffered READ payOffered NOTIFY changed)  // "Pay" shows (and nothing runs)
  Q_PROPERTY(bool paying READ paying NOTIFY changed)
  Q_PROPERTY(bool paymentDialogOpen READ paymentDialogOpen NOTIFY changed)
  Q_PROPERTY(bool loggingOut READ loggingOut NOTIFY changed)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)

 public:
  // The toasts' colours: Theme.success and Theme.warning.
  static constexpr const char* kGreen = "#15803D";
  static constexpr const char* kDarkOrange = "#C2410C";

  explicit AccountTab(QObject* parent = nullptr);
  void setLauncher(std::shared_ptr<UrlLauncher> launcher) { _launcher = std::move(launcher); }

  QString profileTitle() const;
  QString profileSubtitle() const;
  bool hasActive() const;
  QString activeTitle() const;
  QString activeSubtitle() const;
  bool hasPending() const;
  QString pendingTitle() const;
  QString pendingSubtitle() const;
  bool payOffered() const;
  bool paying() const { return _paying; }
  bool paymentDialogOpen() const { return _dialogOpen; }
  bool loggingOut() const { return _loggingOut; }
  QString versionText() const;

  // The cards' texts, also for a subscription the backend described only in part.
  static QString activeTitleFor(const SubscriptionInfo& sub);
  static QString activeSubtitleFor(const SubscriptionInfo& sub);
  static QString pendingTitleFor(const SubscriptionInfo& sub);
  static QString pendingSubtitleFor(const SubscriptionInfo& sub);

  // "Pay" on the pending card.
  Q_INVOKABLE void pay();
  // The payment dialog: "Close", and "Refresh status" (closes it, then reloads the account).
  Q_INVOKABLE void closePaymentDialog();
  Q_INVOKABLE void refreshStatus();
  // The plans banner.
  Q_INVOKABLE void openPlans();
  Q_INVOKABLE void logout();

  QCoro::Task<void> payAsync(QString subscriptionId);
  QCoro::Task<void> refreshAfterPayment();
  QCoro::Task<void> logoutAsync();

 Q_SIGNALS:
  void changed();

 private:
  Navigator* _nav() const;
  Notices* _noticeArea() const;
  ApiService& _apiService() const;
  VpnService& _vpnService() const;
  std::shared_ptr<UrlLauncher> _launcher;
  bool _paying = false;
  bool _dialogOpen = false;
  bool _loggingOut = false;
};

}  // namespace vedovozi
