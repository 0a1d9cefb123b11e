// The sealed API's endpoints: the typed reading of request members and the handler of each path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "backend/store.h"
#include "backend/util.h"

namespace vedovozi::backend {

// Request members, with the typing the clients are held to as well.
class Payload {
 public:
  explicit Payload(const Json& j) : _j(j) {}

  std::string text(const char* name, bool required = true, std::size_t maxLen = 4096) const {
    auto it = _j.find(name);
    if (it == _j.end() || it->is_null()) {
      if (required) bad(std::string("\"") + name + "\" is required.");
      return {};
    }
    if (!it->is_string()) bad(std::string("\"") + name + "\" must be a text.");
    std::string v = it->get<std::string>();
    if (v.size() > maxLen) bad(std::string("\"") + name + "\" is too long.");
    return v;
  }

  std::int64_t count(const char* name) const {
    auto it = _j.find(name);
    if (it == _j.end() || it->is_null()) bad(std::string("\"") + name + "\" is required.");
    // Byte counts are whole numbers: 10.0, "10" and true are refused like -1.
    if (!it->is_number_integer()) bad(std::string("\"") + name + "\" must be a whole number of bytes.");
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > kMaxCount) bad(std::string("\"") + name + "\" is out of range.");
      return static_cast<std::int64_t>(u);
    }
    auto v = it->get<std::int64_t>();
    if (v < 0) bad(std::string("\"") + name + "\" cannot be negative.");
    if (v > static_cast<std::int64_t>(kMaxCount)) bad(std::string("\"") + name + "\" is out of range.");
    return v;
  }

  DeviceFields device() const {
    DeviceFields d{text("device_id", true, 200), text("device_name", false, 200),
                   text("platform", false, 50)};
    if (trim(d.deviceId).empty()) bad("\"device_id\" is required.");
    return d;
  }

  // Sign-in forms carry the device too, but an older client without it can still sign in.
  DeviceFields optionalDevice() const {
    return DeviceFields{text("device_id", false, 200), text("device_name", false, 200),
                        text("platform", false, 50)};
  }

 private:
  // One report covers one minute of traffic; a petabyte is far beyond any real link.
  static constexpr std::uint64_t kMaxCount = 1000000000000000ull;
  [[noreturn]] static void bad(const std::string& message) {
    throw ApiError(400, "invalid_request", message);
  }
  const Json& _j;
};

struct Call {
  const Payload& in;
  std::optional<AuthContext> auth;
  const std::string& baseUrl;

  const AuthContext& user() const {
    if (!auth) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
    return *auth;
  }
};

using Handler = std::function<Json(Store&, const Call&)>;

// Every endpoint by its path below /api/v1.
const std::map<std::string, Handler>& handlers();

}  // namespace vedovozi::backend
