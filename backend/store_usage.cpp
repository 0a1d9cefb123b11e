#include "backend/store.h"

#include "backend/store_internal.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using namespace store_detail;

// ---------------------------------------------------------------------------------------------------
// Usage

Json Store::reportUsage(const AuthContext& auth, const std::string& deviceId, std::int64_t up,
                        std::int64_t down) {
  Lock lock(_mutex);
  Transaction tx(_db);
  auto st = _db.prepare("SELECT id FROM devices WHERE account_id = ? AND device_id = ?");
  st.bindAll(auth.accountId, deviceId);
  if (!st.step()) throw ApiError(404, "device_not_found", "This device is not registered on your account.");
  std::string row = st.text(0);
  std::string month = monthKey(now());
  _db.run(
      "INSERT INTO device_usage(device_row, month, bytes_up, bytes_down) VALUES(?,?,?,?) "
      "ON CONFLICT(device_row, month) DO UPDATE SET bytes_up = bytes_up + excluded.bytes_up, "
      "bytes_down = bytes_down + excluded.bytes_down",
      row, month, up, down);
  _db.run(
      "INSERT INTO account_usage(account_id, month, bytes_up, bytes_down) VALUES(?,?,?,?) "
      "ON CONFLICT(account_id, month) DO UPDATE SET bytes_up = bytes_up + excluded.bytes_up, "
      "bytes_down = bytes_down + excluded.bytes_down",
      auth.accountId, month, up, down);
  auto total =
      _db.prepare("SELECT bytes_up + bytes_down FROM account_usage WHERE account_id = ? AND month = ?");
  total.bindAll(auth.accountId, month);
  total.step();
  Json reply{{"ok", true}, {"used_bytes", total.integer(0)}};
  tx.commit();
  return reply;
}

UsageTotals Store::accountUsage(const std::string& email, std::optional<std::int64_t> at) {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT u.bytes_up, u.bytes_down FROM account_usage u JOIN accounts a ON a.id = u.account_id "
      "WHERE a.email_key = ? AND u.month = ?");
  st.bindAll(emailUniquenessKey(normaliseEmail(email)), monthKey(at ? *at : now()));
  if (!st.step()) return {};
  return {st.integer(0), st.integer(1)};
}

UsageTotals Store::deviceUsage(const std::string& email, const std::string& deviceId,
                               std::optional<std::int64_t> at) {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT u.bytes_up, u.bytes_down FROM device_usage u JOIN devices d ON d.id = u.device_row "
      "JOIN accounts a ON a.id = d.account_id WHERE a.email_key = ? AND d.device_id = ? AND u.month = ?");
  st.bindAll(emailUniquenessKey(normaliseEmail(email)), deviceId, monthKey(at ? *at : now()));
  if (!st.step()) return {};
  return {st.integer(0), st.integer(1)};
}

}  // namespace vedovozi::backend
