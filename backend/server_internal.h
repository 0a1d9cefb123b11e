// Helpers shared by the parts of BackendServer: plain (unsealed) error answers and header access.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/store.h"

namespace vedovozi::backend::server_detail {

inline constexpr std::size_t kMaxBody = 1024 * 1024;
inline constexpr std::string_view kApiPrefix = "/api/v1";

inline std::int64_t wallClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

inline Json plainError(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"error", code}, {"message", message}};
}

inline void sendPlain(httplib::Response& res, int status, const std::string& code,
                      const std::string& message) {
  res.status = status;
  res.set_content(plainError(code, message).dump(), "application/json");
}

inline std::optional<std::string> header(const httplib::Request& req, std::string_view name) {
  std::string key(name);
  if (!req.has_header(key.c_str())) return std::nullopt;
  return req.get_header_value(key.c_str());
}

}  // namespace vedovozi::backend::server_detail
