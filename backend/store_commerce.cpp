#include "backend/store.h"

#include "backend/store_internal.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using namespace store_detail;

// ---------------------------------------------------------------------------------------------------
// Subscriptions and payments
Json Store::subscriptionJson(Statement& row) {
  auto speed = row.integer(5), devices = row.integer(7);
  return Json{{"id", row.text(0)},
              {"plan_id", row.text(1)},
              {"plan_name", row.text(2)},
              {"period", row.text(3)},
              {"status", row.text(4)},
              {"speed_mbps", speed > 0 ? Json(speed) : Json(nullptr)},
              {"data_limit_gb", row.integer(6)},
              {"device_limit", devices > 0 ? Json(devices) : Json(nullptr)},
              {"starts_at", optIso(row.optInteger(8))},
              {"expires_at", optIso(row.optInteger(9))},
              {"price", centsToAmount(row.integer(10))},
              {"currency", row.text(11)}};
}

std::optional<Json> Store::activeSubscription(const std::string& accountId) {
  auto st = _db.prepare(std::string("SELECT ") + kSubscriptionColumns +
                        " FROM subscriptions WHERE account_id = ? AND status = 'active' AND expires_at > ? "
                        "ORDER BY expires_at DESC LIMIT 1");
  st.bindAll(accountId, now());
  if (!st.step()) return std::nullopt;
  return subscriptionJson(st);
}

std::optional<Json> Store::pendingSubscription(const std::string& accountId) {
  auto st = _db.prepare(
      std::string("SELECT ") + kSubscriptionColumns +
      " FROM subscriptions WHERE account_id = ? AND status = 'pending' ORDER BY created_at DESC LIMIT 1");
  st.bindAll(accountId);
  if (!st.step()) return std::nullopt;
  return subscriptionJson(st);
}

std::string Store::insertSubscriptionLocked(const std::string& accountId, const std::string& planId,
                                            const std::string& period) {
  auto plan = _db.prepare(
      "SELECT p.name, p.speed_mbps, p.data_limit_gb, p.device_limit, p.currency, pp.price_cents FROM plans p "
      "JOIN plan_prices pp ON pp.plan_id = p.id WHERE p.id = ? AND pp.period = ?");
  plan.bindAll(planId, period);
  if (!plan.step()) {
    auto exists = _db.prepare("SELECT 1 FROM plans WHERE id = ?");
    exists.bindAll(planId);
    if (!exists.step()) throw ApiError(404, "plan_not_found", "This plan is no longer offered.");
    throw ApiError(400, "invalid_period", "This plan cannot be bought for the period \"" + period + "\".");
  }
  if (periodMonths(period) == 0)
    throw ApiError(400, "invalid_period", "This plan cannot be bought for the period \"" + period + "\".");
  std::string id = newId("sub_");
  _db.run(
      "INSERT INTO subscriptions(id, account_id, plan_id, plan_name, period, status, speed_mbps, "
      "data_limit_gb, "
      "device_limit, price_cents, currency, created_at) VALUES(?,?,?,?,?,'pending',?,?,?,?,?,?)",
      id, accountId, planId, plan.text(0), period, plan.integer(1), plan.integer(2), plan.integer(3),
      plan.integer(5), plan.text(4), now());
  return id;
}

Json Store::subscribe(const AuthContext& auth, const std::string& planId, const std::string& period) {
  Lock lock(_mutex);
  Transaction tx(_db);
  // One open request per account: the new one replaces the old, and the old one's checkouts close.
  _db.run(
      "UPDATE payments SET status = 'void' WHERE status = 'open' AND subscription_id IN "
      "(SELECT id FROM subscriptions WHERE account_id = ? AND status = 'pending')",
      auth.accountId);
  _db.run("UPDATE subscriptions SET status = 'replaced' WHERE account_id = ? AND status = 'pending'",
          auth.accountId);
  std::string id = insertSubscriptionLocked(auth.accountId, planId, period);
  auto st = _db.prepare(std::string("SELECT ") + kSubscriptionColumns + " FROM subscriptions WHERE id = ?");
  st.bindAll(id);
  st.step();
  Json reply{{"ok", true}, {"subscription", subscriptionJson(st)}};
  tx.commit();
  return reply;
}

Json Store::checkout(const AuthContext& auth, const std::string& subscriptionId, const std::string& baseUrl) {
  bool stripe = stripeEnabled();
  Lock lock(_mutex);
  if (!stripe)
    throw ApiError(403, "payments_disabled",
                   "Online payment is not available; an administrator will activate your request.");
  Transaction tx(_db);
  auto st =
      _db.prepare("SELECT status, price_cents, currency FROM subscriptions WHERE id = ? AND account_id = ?");
  st.bindAll(subscriptionId, auth.accountId);
  if (!st.step()) throw ApiError(404, "subscription_not_found", "This subscription request does not exist.");
  if (st.text(0) != "pending")
    throw ApiError(409, "not_pending", "This subscription request is no longer awaiting payment.");
  std::int64_t cents = st.integer(1);
  std::string currency = st.text(2);
  _db.run("UPDATE payments SET status = 'void' WHERE subscription_id = ? AND status = 'open'",
          subscriptionId);
  // The id is the only key to the payment page, so it is long and random.
  std::string id = "pay_" + randomHex(16);
  _db.run(
      "INSERT INTO payments(id, subscription_id, account_id, amount_cents, currency, status, created_at) "
      "VALUES(?,?,?,?,?,'open',?)",
      id, subscriptionId, auth.accountId, cents, currency, now());
  tx.commit();
  return Json{{"ok", true},
              {"checkout_url", baseUrl + "/pay/" + id},
              {"payment_id", id},
              {"amount", centsToAmount(cents)},
              {"currency", currency}};
}

std::optional<PaymentView> Store::paymentLocked(const std::string& paymentId) {
  auto st = _db.prepare(
      "SELECT p.id, p.status, a.email, s.plan_name, s.period, p.amount_cents, p.currency FROM payments p "
      "JOIN subscriptions s ON s.id = p.subscription_id JOIN accounts a ON a.id = p.account_id WHERE p.id = "
      "?");
  st.bindAll(paymentId);
  if (!st.step()) return std::nullopt;
  return PaymentView{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.integer(5), st.text(6)};
}

std::optional<PaymentView> Store::payment(const std::string& paymentId) {
  Lock lock(_mutex);
  return paymentLocked(paymentId);
}

std::optional<PaymentView> Store::pay(const std::string& paymentId) {
  Lock lock(_mutex);
  Transaction tx(_db);
  auto st = _db.prepare(
      "SELECT p.status, s.id, s.status FROM payments p JOIN subscriptions s ON s.id = p.subscription_id "
      "WHERE p.id = ?");
  st.bindAll(paymentId);
  if (!st.step()) return std::nullopt;
  if (st.text(0) == "open" && st.text(2) == "pending") {
    std::string sub = st.text(1);
    _db.run("UPDATE payments SET status = 'paid', paid_at = ? WHERE id = ?", now(), paymentId);
    activateLocked(sub);
  } else if (st.text(0) == "open") {
    _db.run("UPDATE payments SET status = 'void' WHERE id = ?", paymentId);
  }
  auto view = paymentLocked(paymentId);
  tx.commit();
  return view;
}

void Store::activateLocked(const std::string& subscriptionId) {
  auto st = _db.prepare("SELECT account_id, plan_id, period FROM subscriptions WHERE id = ?");
  st.bindAll(subscriptionId);
  if (!st.step()) throw ApiError(404, "subscription_not_found", "No such subscription.");
  std::string account = st.text(0), plan = st.text(1), period = st.text(2);
  // Renewing the same plan adds to the time left; another plan starts now and ends the old one.
  std::int64_t base = now();
  auto current = _db.prepare(
      "SELECT plan_id, expires_at FROM subscriptions WHERE account_id = ? AND status = 'active' AND "
      "expires_at > ? "
      "ORDER BY expires_at DESC LIMIT 1");
  current.bindAll(account, now());
  if (current.step() && current.text(0) == plan) base = current.integer(1);
  _db.run("UPDATE subscriptions SET status = 'replaced' WHERE account_id = ? AND status = 'active'", account);
  _db.run("UPDATE subscriptions SET status = 'active', starts_at = ?, expires_at = ? WHERE id = ?", now(),
          addMonths(base, periodMonths(period)), subscriptionId);
}

// ---------------------------------------------------------------------------------------------------
// Administration

Json Store::listRequests() {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT s.id, a.email, s.plan_id, s.period, s.status, s.created_at, s.price_cents, s.currency FROM "
      "subscriptions s "
      "JOIN accounts a ON a.id = s.account_id WHERE s.status = 'pending' ORDER BY s.created_at");
  Json list = Json::array();
  while (st.step())
    list.push_back(Json{{"id", st.text(0)},
                        {"email", st.text(1)},
                        {"plan_id", st.text(2)},
                        {"period", st.text(3)},
                        {"status", st.text(4)},
                        {"created_at", isoUtc(st.integer(5))},
                        {"price", formatCents(st.integer(6)) + " " + st.text(7)}});
  return list;
}

Json Store::listPayments() {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT p.id, a.email, p.subscription_id, p.amount_cents, p.currency, p.status, p.created_at, "
      "p.paid_at "
      "FROM payments p JOIN accounts a ON a.id = p.account_id ORDER BY p.created_at");
  Json list = Json::array();
  while (st.step())
    list.push_back(Json{{"id", st.text(0)},
                        {"email", st.text(1)},
                        {"subscription_id", st.text(2)},
                        {"amount", formatCents(st.integer(3)) + " " + st.text(4)},
                        {"status", st.text(5)},
                        {"created_at", isoUtc(st.integer(6))},
                        {"paid_at", optIso(st.optInteger(7))}});
  return list;
}

Json Store::activateSubscription(const std::string& rawEmail, const std::optional<std::string>& planId,
                                 const std::optional<std::string>& period) {
  std::string email = normaliseEmail(rawEmail);
  Lock lock(_mutex);
  Transaction tx(_db);
  auto account = accountIdByEmail(email);
  if (!account) throw ApiError(404, "account_not_found", "No account for " + email);
  std::string subId;
  if (planId && period) {
    _db.run("UPDATE subscriptions SET status = 'replaced' WHERE account_id = ? AND status = 'pending'",
            *account);
    subId = insertSubscriptionLocked(*account, *planId, *period);
  } else {
    auto st = _db.prepare(
        "SELECT id FROM subscriptions WHERE account_id = ? AND status = 'pending' ORDER BY created_at DESC "
        "LIMIT 1");
    st.bindAll(*account);
    if (!st.step()) throw ApiError(404, "no_request", "No pending request for " + email);
    subId = st.text(0);
  }
  _db.run("UPDATE payments SET status = 'void' WHERE subscription_id = ? AND status = 'open'", subId);
  activateLocked(subId);
  auto st = _db.prepare(std::string("SELECT ") + kSubscriptionColumns + " FROM subscriptions WHERE id = ?");
  st.bindAll(subId);
  st.step();
  Json sub = subscriptionJson(st);
  tx.commit();
  return sub;
}

int Store::cancelSubscription(const std::string& rawEmail) {
  std::string email = normaliseEmail(rawEmail);
  Lock lock(_mutex);
  Transaction tx(_db);
  auto account = accountIdByEmail(email);
  if (!account) throw ApiError(404, "account_not_found", "No account for " + email);
  _db.run("UPDATE payments SET status = 'void' WHERE status = 'open' AND account_id = ?", *account);
  _db.run(
      "UPDATE subscriptions SET status = 'cancelled' WHERE account_id = ? AND status IN ('active', "
      "'pending')",
      *account);
  int n = static_cast<int>(_db.changes());
  tx.commit();
  return n;
}

}  // namespace vedovozi::backend
