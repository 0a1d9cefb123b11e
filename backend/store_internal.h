// Helpers shared by the store's domain files (accounts, devices, catalogue, commerce, usage).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "backend/store.h"
#include "backend/util.h"
#include "wire/crypto.h"

namespace vedovozi::backend::store_detail {

using Lock = std::lock_guard<std::mutex>;

inline constexpr std::int64_t kCodeLifetime = 10 * 60;
inline constexpr std::int64_t kRegTokenLifetime = 30 * 60;
inline constexpr std::int64_t kSessionLifetime = 30 * 24 * 3600;
inline constexpr std::int64_t kResetLifetime = 60 * 60;
inline constexpr int kMaxCodeAttempts = 5;
inline constexpr std::size_t kMinPassword = 8;
inline constexpr std::size_t kMaxPassword = 1024;
inline constexpr std::size_t kMaxName = 200;

inline constexpr const char* kSubscriptionColumns =
    "id, plan_id, plan_name, period, status, speed_mbps, data_limit_gb, device_limit, starts_at, expires_at, "
    "price_cents, currency";

inline int periodMonths(const std::string& period) {
  if (period == "monthly") return 1;
  if (period == "halfyear") return 6;
  if (period == "yearly") return 12;
  return 0;
}

inline bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

inline std::string newId(const char* prefix) {
  return std::string(prefix) + randomHex(8);
}

inline Json optIso(const std::optional<std::int64_t>& t) {
  return t ? Json(isoUtc(*t)) : Json(nullptr);
}

inline double centsToAmount(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

inline wire::X25519KeyPair wireguardKeyPair() {
  // WireGuard keeps private keys clamped; the same clamping X25519 applies anyway.
  wire::Bytes seed = wire::randomBytes(32);
  seed[0] &= 248;
  seed[31] &= 127;
  seed[31] |= 64;
  return wire::x25519FromPrivate(seed);
}

inline std::string wireguardAddress(std::int64_t index) {
  return "10.66." + std::to_string(index / 256) + "." + std::to_string(index % 256) + "/32";
}

inline void checkPassword(const std::string& password) {
  if (password.size() < kMinPassword)
    throw ApiError(400, "weak_password", "The password must have at least 8 characters.");
  if (password.size() > kMaxPassword) throw ApiError(400, "invalid_password", "The password is too long.");
}

inline std::string checkName(const std::string& raw) {
  std::string name = trim(raw);
  if (name.empty()) throw ApiError(400, "invalid_name", "Please enter your name.");
  if (!validUtf8(name)) throw ApiError(400, "invalid_name", "The name is not valid text.");
  if (name.size() > kMaxName) throw ApiError(400, "invalid_name", "The name is too long.");
  return name;
}

inline Json deviceJson(Statement& st) {
  return Json{{"id", st.text(0)},
              {"device_id", st.text(1)},
              {"name", st.text(2)},
              {"platform", st.text(3)},
              {"is_active", st.integer(4) != 0},
              {"last_seen_at", optIso(st.optInteger(5))},
              {"created_at", isoUtc(st.integer(6))}};
}

inline ApiError deviceLimitReached(std::int64_t limit) {
  return ApiError(403, "device_limit",
                  "Device limit reached: your plan allows " + std::to_string(limit) +
                      (limit == 1 ? " device" : " devices") +
                      ". Revoke a device in the Devices tab to use this one.");
}

inline constexpr const char* kDeviceColumns = "id, device_id, name, platform, is_active, last_seen_at, created_at";

inline Json serverJson(Statement& st) {
  return Json{{"id", st.text(0)},           {"name", st.text(1)},   {"country", st.text(2)},
              {"country_code", st.text(3)}, {"type", st.text(4)},   {"source_url", st.text(5)},
              {"host", st.text(6)},         {"port", st.integer(7)}};
}

inline constexpr const char* kServerColumns = "id, name, country, country_code, type, source_url, host, port";

}  // namespace vedovozi::backend::store_detail
