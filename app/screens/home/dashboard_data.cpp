/*
 * Copies an account summary into static members shared by the whole process and announces each
 * replacement through one notifier object; load fetches the summary and hands it to store.
 */
#include "app/screens/home/dashboard_data.h"

#include "app/services/api_service.h"

namespace vedovozi {

namespace {
DashboardTabDataNotifier& theNotifier() {
  static DashboardTabDataNotifier n;
  return n;
}
}  // namespace

QCoro::Task<void> DashboardTabData::load(ApiService& api) {
  const MeResult me = co_await api.me();
  store(me);
}

void DashboardTabData::store(const MeResult& me, bool withUser) {
  if (withUser) user = me.user;
  sub = me.sub;
  pending = me.pending;
  devicesUsed = me.devicesUsed;
  stripeEnabled = me.stripeEnabled;
  // Anything but an object is replaced by an empty one, so dataUsage is an object after store as
  // after reset.
  dataUsage = me.dataUsage.is_object() ? me.dataUsage : Json::object();
  Q_EMIT theNotifier().changed();
}

QObject* DashboardTabData::notifier() {
  return &theNotifier();
}

void DashboardTabData::reset() {
  user.reset();
  sub.reset();
  pending.reset();
  devicesUsed.reset();
  stripeEnabled.reset();
  dataUsage = Json::object();
  Q_EMIT theNotifier().changed();
}

}  // namespace vedovozi
