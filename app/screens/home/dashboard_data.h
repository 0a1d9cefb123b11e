// The process-wide cache of the last account overview. The home screen fills it on every refresh;
// the dashboard, account, devices and plan screens read it when they render. Values are replaced
// together by a successful load and kept as they were when a load fails.
#pragma once

#include "app/models.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vedovozi {

class ApiService;

class DashboardTabData {
 public:
  static inline std::optional<UserProfile> user;
  static inline std::optional<SubscriptionInfo> sub;
  static inline std::optional<SubscriptionInfo> pending;
  static inline std::optional<qint64> devicesUsed;  // absent until the first load
  static inline std::optional<bool> stripeEnabled;  // absent until the first load
  static inline Json dataUsage = Json::object();

  // One account-summary call; on success all six members are replaced and `changed` is emitted.
  // A failure reaches the caller unchanged and leaves the members as they were.
  static QCoro::Task<void> load(ApiService& api);

  // Stores an account summary obtained elsewhere (the devices tab makes its own call). `withUser`
  // false keeps the cached user.
  static void store(const MeResult& me, bool withUser = true);

  // Emits `changed()` after every replacement, so views that show cached values can re-read them.
  static QObject* notifier();

  // Back to the initial values: at log-out (nothing of the signed-out account stays), and in tests.
  static void reset();
};

// The notifier's type (a plain QObject with one signal).
class DashboardTabDataNotifier : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void changed();
};

}  // namespace vedovozi
