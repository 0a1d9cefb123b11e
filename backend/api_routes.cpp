#include "backend/api_routes.h"

#include "backend/util.h"

namespace vedovozi::backend {

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"/handshake",
       [](Store& s, const Call&) {
         return Json{{"ok", true}, {"server_time", isoUtc(s.now())}};
       }},
      {"/auth/login",
       [](Store& s, const Call& c) {
         return s.login(c.in.text("email", true, 320), c.in.text("password", true, 4096),
                        c.in.optionalDevice());
       }},
      {"/auth/register/start",
       [](Store& s, const Call& c) { return s.registerStart(c.in.text("email", true, 320)); }},
      {"/auth/register/verify",
       [](Store& s, const Call& c) {
         return s.registerVerify(c.in.text("email", true, 320), c.in.text("code", true, 32));
       }},
      {"/auth/register/complete",
       [](Store& s, const Call& c) {
         return s.registerComplete(c.in.text("reg_token", true, 256), c.in.text("email", true, 320),
                                   c.in.text("full_name", true, 1000), c.in.text("password", true, 4096),
                                   c.in.optionalDevice());
       }},
      {"/auth/forgot",
       [](Store& s, const Call& c) {
         s.forgot(c.in.text("email", true, 320), c.baseUrl);
         return Json{{"ok", true},
                     {"message", "If an account exists for this address, a reset link is on its way."}};
       }},
      {"/auth/logout",
       [](Store& s, const Call& c) {
         s.logout(c.user());
         return Json{{"ok", true}};
       }},
      {"/me", [](Store& s, const Call& c) { return s.me(c.user()); }},
      {"/devices/list", [](Store& s, const Call& c) { return s.listDevices(c.user()); }},
      {"/devices/revoke",
       [](Store& s, const Call& c) {
         s.revokeDevice(c.user(), c.in.text("device_id", true, 200));
         return Json{{"ok", true}};
       }},
      {"/devices/register",
       [](Store& s, const Call& c) { return s.registerDevice(c.user(), c.in.device()); }},
      {"/servers",
       [](Store& s, const Call& c) {
         c.user();
         return s.servers();
       }},
      {"/servers/nodes",
       [](Store& s, const Call& c) { return s.serverNodes(c.user(), c.in.text("server_id", true, 200)); }},
      {"/servers/config",
       [](Store& s, const Call& c) {
         return s.serverConfig(c.user(), c.in.text("server_id", true, 200), c.in.device());
       }},
      {"/plans", [](Store& s, const Call&) { return s.plans(); }},
      {"/subscription/subscribe",
       [](Store& s, const Call& c) {
         return s.subscribe(c.user(), c.in.text("plan_id", true, 200), c.in.text("period", true, 50));
       }},
      {"/subscription/checkout",
       [](Store& s, const Call& c) {
         return s.checkout(c.user(), c.in.text("subscription_id", true, 200), c.baseUrl);
       }},
      {"/usage/report",
       [](Store& s, const Call& c) {
         const AuthContext& auth = c.user();
         std::int64_t up = c.in.count("bytes_up");
         std::int64_t down = c.in.count("bytes_down");
         return s.reportUsage(auth, c.in.device().deviceId, up, down);
       }},
  };
  return table;
}

}  // namespace vedovozi::backend
