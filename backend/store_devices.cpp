#include "backend/store.h"

#include "backend/store_internal.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using namespace store_detail;

// ---------------------------------------------------------------------------------------------------
// Devices
Json Store::listDevices(const AuthContext& auth) {
  Lock lock(_mutex);
  auto st = _db.prepare(std::string("SELECT ") + kDeviceColumns +
                        " FROM devices WHERE account_id = ? ORDER BY created_at, rowid");
  st.bindAll(auth.accountId);
  Json list = Json::array();
  while (st.step()) list.push_back(deviceJson(st));
  return Json{{"ok", true}, {"devices", list}};
}

void Store::revokeDevice(const AuthContext& auth, const std::string& deviceId) {
  Lock lock(_mutex);
  Transaction tx(_db);
  _db.run("UPDATE devices SET is_active = 0 WHERE account_id = ? AND device_id = ?", auth.accountId,
          deviceId);
  if (_db.changes() == 0)
    throw ApiError(404, "device_not_found", "This device is not registered on your account.");
  // A revoked device is cut off: its sign-ins end and its WireGuard addresses go back to the pool.
  _db.run("DELETE FROM sessions WHERE account_id = ? AND device_id = ?", auth.accountId, deviceId);
  _db.run("DELETE FROM wg_peers WHERE account_id = ? AND device_id = ?", auth.accountId, deviceId);
  tx.commit();
}

Json Store::registerDevice(const AuthContext& auth, const DeviceFields& device) {
  Lock lock(_mutex);
  Transaction tx(_db);
  auto sub = activeSubscription(auth.accountId);
  if (!sub) throw ApiError(403, "no_subscription", "No active subscription. Choose a plan to connect.");
  std::string row = registerDeviceLocked(auth, device, *sub);
  auto out = _db.prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = ?");
  out.bindAll(row);
  out.step();
  Json reply{{"ok", true}, {"device", deviceJson(out)}};
  tx.commit();
  return reply;
}

std::string Store::registerDeviceLocked(const AuthContext& auth, const DeviceFields& device,
                                        const Json& sub) {
  auto st = _db.prepare("SELECT id, is_active FROM devices WHERE account_id = ? AND device_id = ?");
  st.bindAll(auth.accountId, device.deviceId);
  std::optional<std::string> row;
  bool active = false;
  if (st.step()) {
    row = st.text(0);
    active = st.integer(1) != 0;
  }
  if (!active) {
    Json limitJson = sub["device_limit"];
    if (limitJson.is_number_integer()) {
      std::int64_t limit = limitJson.get<std::int64_t>();
      auto count = _db.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ? AND is_active = 1");
      count.bindAll(auth.accountId);
      count.step();
      if (count.integer(0) >= limit) throw deviceLimitReached(limit);
    }
  }
  if (!row) {
    auto recent = _db.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ? AND created_at > ?");
    recent.bindAll(auth.accountId, now() - 24 * 3600);
    recent.step();
    if (recent.integer(0) >= _options.newDevicesPerDay)
      throw ApiError(429, "too_many_devices",
                     "Too many new devices were added to this account today. Please try again tomorrow.");
  }
  if (row) {
    _db.run("UPDATE devices SET name = ?, platform = ?, is_active = 1, last_seen_at = ? WHERE id = ?",
            device.name, device.platform, now(), *row);
  } else {
    row = newId("dev_");
    _db.run(
        "INSERT INTO devices(id, account_id, device_id, name, platform, is_active, created_at, last_seen_at) "
        "VALUES(?,?,?,?,?,1,?,?)",
        *row, auth.accountId, device.deviceId, device.name, device.platform, now(), now());
  }
  return *row;
}

}  // namespace vedovozi::backend
