#include "backend/store.h"

#include "backend/store_internal.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using namespace store_detail;

Json makeOutbound(const std::string& protocol, const std::string& address, std::int64_t port,
                  const std::string& credential, const std::string& method, const std::string& security,
                  const std::string& network, const std::string& sni) {
  Json stream = Json::object();
  stream["network"] = network;
  stream["security"] = security;
  if (security == "tls") stream["tlsSettings"] = Json{{"serverName", sni.empty() ? address : sni}};
  Json out = Json::object();
  out["protocol"] = protocol;
  if (protocol == "shadowsocks") {
    out["settings"] =
        Json{{"servers",
              Json::array({Json{
                  {"address", address}, {"port", port}, {"method", method}, {"password", credential}}})}};
  } else if (protocol == "trojan") {
    out["settings"] = Json{
        {"servers", Json::array({Json{{"address", address}, {"port", port}, {"password", credential}}})}};
  } else if (protocol == "vmess") {
    out["settings"] = Json{
        {"vnext",
         Json::array({Json{
             {"address", address},
             {"port", port},
             {"users", Json::array({Json{{"id", credential}, {"alterId", 0}, {"security", "auto"}}})}}})}};
  } else if (protocol == "vless") {
    out["settings"] = Json{
        {"vnext",
         Json::array({Json{{"address", address},
                           {"port", port},
                           {"users", Json::array({Json{{"id", credential}, {"encryption", "none"}}})}}})}};
  } else {
    throw std::invalid_argument("unknown protocol " + protocol + " (shadowsocks, vmess, vless, trojan)");
  }
  out["streamSettings"] = stream;
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Catalogue
Json Store::servers() {
  Lock lock(_mutex);
  auto st = _db.prepare(std::string("SELECT ") + kServerColumns + " FROM servers ORDER BY sort, name, id");
  Json list = Json::array();
  while (st.step()) list.push_back(serverJson(st));
  return Json{{"ok", true}, {"servers", list}};
}

Json Store::serverNodes(const AuthContext& auth, const std::string& serverId) {
  Lock lock(_mutex);
  auto srv = _db.prepare("SELECT type FROM servers WHERE id = ?");
  srv.bindAll(serverId);
  if (!srv.step()) throw ApiError(404, "server_not_found", "This server no longer exists.");
  // Without an active subscription the list is empty (not a refusal): the client still shows the
  // account's other servers, and a connect is refused at device registration with its reason.
  auto sub = activeSubscription(auth.accountId);
  if (!sub) return Json{{"ok", true}, {"nodes", Json::array()}};
  // Node credentials go only to a device holding one of the plan's slots. The client lists nodes
  // before it connects, so a device of the session that holds none yet takes a free one here, as it
  // would at registration; past the limit it gets the same refusal.
  Transaction tx(_db);
  auto dev = _db.prepare(
      "SELECT rowid, is_active, name, platform FROM devices WHERE account_id = ? AND device_id = ?");
  dev.bindAll(auth.accountId, auth.deviceId);
  if (!dev.step()) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
  std::int64_t rowid = dev.integer(0);
  if (dev.integer(1) == 0) {
    registerDeviceLocked(auth, DeviceFields{auth.deviceId, dev.text(2), dev.text(3)}, *sub);
  } else if (Json limit = (*sub)["device_limit"]; limit.is_number_integer()) {
    // A plan changed to fewer devices leaves more in use than it allows: the earliest ones keep theirs.
    auto before =
        _db.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ? AND is_active = 1 AND rowid < ?");
    before.bindAll(auth.accountId, rowid);
    before.step();
    if (before.integer(0) >= limit.get<std::int64_t>()) throw deviceLimitReached(limit.get<std::int64_t>());
  }
  tx.commit();
  auto st = _db.prepare(
      "SELECT id, name, protocol, outbound FROM nodes WHERE server_id = ? ORDER BY sort, name, id");
  st.bindAll(serverId);
  Json list = Json::array();
  while (st.step())
    list.push_back(Json{{"id", st.text(0)},
                        {"name", st.text(1)},
                        {"protocol", st.text(2)},
                        {"outbound", Json::parse(st.text(3))}});
  return Json{{"ok", true}, {"nodes", list}};
}

Json Store::serverConfig(const AuthContext& auth, const std::string& serverId, const DeviceFields& device) {
  Lock lock(_mutex);
  auto srv = _db.prepare("SELECT name, type, host, port, wg_public_key, dns FROM servers WHERE id = ?");
  srv.bindAll(serverId);
  if (!srv.step()) throw ApiError(404, "server_not_found", "This server no longer exists.");
  std::string name = srv.text(0), type = srv.text(1), host = srv.text(2), serverPub = srv.text(4),
              dns = srv.text(5);
  std::int64_t port = srv.integer(3);
  auto sub = activeSubscription(auth.accountId);
  if (!sub) throw ApiError(403, "no_subscription", "An active subscription is required to connect.");
  Json speed = (*sub)["speed_mbps"];
  Json plan = (*sub)["plan_name"];
  if (type == "subscription")
    return Json{{"ok", true}, {"type", "subscription"}, {"speed_mbps", speed}, {"plan", plan}};

  Transaction tx(_db);
  // A WireGuard configuration is a device of its own: it counts against the plan's device limit.
  registerDeviceLocked(auth, device, *sub);
  auto peer = _db.prepare(
      "SELECT private_key, address_index FROM wg_peers WHERE account_id = ? AND device_id = ? AND server_id "
      "= ?");
  peer.bindAll(auth.accountId, device.deviceId, serverId);
  std::string privateKey;
  std::int64_t index = 0;
  if (peer.step()) {
    privateKey = peer.text(0);
    index = peer.integer(1);
  } else {
    // The lowest free address from 10.66.0.2 on, so addresses freed by revoked devices are used again.
    auto next = _db.prepare(
        "SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM wg_peers WHERE server_id = ?1 AND address_index = 2) "
        "THEN 2 ELSE (SELECT MIN(a.address_index) + 1 FROM wg_peers a WHERE a.server_id = ?1 AND NOT "
        "EXISTS(SELECT 1 FROM wg_peers b WHERE b.server_id = ?1 AND b.address_index = a.address_index + 1)) "
        "END");
    next.bind(1, serverId);
    next.step();
    index = next.integer(0);
    if (index > 65534) throw ApiError(503, "server_full", "This server has no free addresses left.");
    wire::X25519KeyPair kp = wireguardKeyPair();
    privateKey = wire::base64Encode(kp.privateKey);
    _db.run(
        "INSERT INTO wg_peers(account_id, device_id, server_id, private_key, public_key, address_index) "
        "VALUES(?,?,?,?,?,?)",
        auth.accountId, device.deviceId, serverId, privateKey, wire::base64Encode(kp.publicKey), index);
  }
  tx.commit();
  std::string config = "[Interface]\nPrivateKey = " + privateKey + "\nAddress = " + wireguardAddress(index) +
                       "\nDNS = " + dns + "\n\n[Peer]\nPublicKey = " + serverPub + "\nEndpoint = " + host +
                       ":" + std::to_string(port) +
                       "\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
  return Json{{"ok", true},          {"type", "wireguard"},
              {"config", config},    {"filename", "VedovOZI_" + fileSafe(name) + ".conf"},
              {"speed_mbps", speed}, {"plan", plan}};
}

Json Store::plans() {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT id, name, description, speed_mbps, data_limit_gb, device_limit, currency FROM plans ORDER BY "
      "sort, id");
  Json list = Json::array();
  while (st.step()) {
    Json prices = Json::object(), regular = Json::object(), discount = Json::object();
    auto pp = _db.prepare(
        "SELECT period, price_cents, regular_cents, discount_percent FROM plan_prices WHERE plan_id = ? "
        "ORDER BY CASE period WHEN 'monthly' THEN 1 WHEN 'halfyear' THEN 2 WHEN 'yearly' THEN 3 ELSE 4 END, "
        "period");
    pp.bindAll(st.text(0));
    while (pp.step()) {
      prices[pp.text(0)] = centsToAmount(pp.integer(1));
      regular[pp.text(0)] = centsToAmount(pp.integer(2));
      auto d = pp.optInteger(3);
      discount[pp.text(0)] = d ? Json(*d) : Json(nullptr);
    }
    list.push_back(Json{{"id", st.text(0)},
                        {"name", st.text(1)},
                        {"description", st.text(2)},
                        {"speed_mbps", st.integer(3)},
                        {"data_limit_gb", st.integer(4)},
                        {"device_limit", st.integer(5)},
                        {"prices", prices},
                        {"regular_prices", regular},
                        {"discount_percent", discount},
                        {"currency", st.text(6)}});
  }
  return Json{{"ok", true}, {"plans", list}};
}

// ---------------------------------------------------------------------------------------------------
// Administration

Json Store::listServers() {
  Lock lock(_mutex);
  auto st = _db.prepare(std::string("SELECT ") + kServerColumns +
                        ", wg_public_key, dns, sort FROM servers ORDER BY sort, name, id");
  Json list = Json::array();
  while (st.step()) {
    Json s = serverJson(st);
    s["wg_public_key"] = st.optText(8) ? Json(st.text(8)) : Json(nullptr);
    s["dns"] = st.text(9);
    s["sort"] = st.integer(10);
    list.push_back(s);
  }
  return list;
}

Json Store::listNodes() {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT id, server_id, name, protocol, outbound, sort FROM nodes ORDER BY server_id, sort, name");
  Json list = Json::array();
  while (st.step())
    list.push_back(Json{{"id", st.text(0)},
                        {"server_id", st.text(1)},
                        {"name", st.text(2)},
                        {"protocol", st.text(3)},
                        {"outbound", Json::parse(st.text(4))},
                        {"sort", st.integer(5)}});
  return list;
}

Json Store::listPlans() {
  Json reply = plans();
  return reply["plans"];
}

std::string Store::addServer(ServerSpec spec) {
  if (spec.name.empty()) throw std::invalid_argument("a server needs a name");
  if (spec.type != "wireguard" && spec.type != "subscription")
    throw std::invalid_argument("server type must be wireguard or subscription");
  if (spec.port < 0 || spec.port > 65535) throw std::invalid_argument("port out of range");
  if (spec.id.empty()) spec.id = newId("srv_");
  std::optional<std::string> priv, pub;
  if (spec.type == "wireguard") {
    wire::X25519KeyPair kp = wireguardKeyPair();
    priv = wire::base64Encode(kp.privateKey);
    pub = wire::base64Encode(kp.publicKey);
  }
  Lock lock(_mutex);
  Transaction tx(_db);
  auto existing = _db.prepare("SELECT wg_private_key, wg_public_key FROM servers WHERE id = ?");
  existing.bindAll(spec.id);
  if (existing.step() && existing.optText(0)) {
    // Updating a server keeps its key, or every configuration handed out would stop working.
    priv = existing.text(0);
    pub = existing.text(1);
  }
  if (spec.type != "wireguard") priv.reset(), pub.reset();
  _db.run(
      "INSERT INTO servers(id, name, country, country_code, type, host, port, source_url, wg_private_key, "
      "wg_public_key, dns, sort) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
      "name=excluded.name, country=excluded.country, country_code=excluded.country_code, type=excluded.type, "
      "host=excluded.host, port=excluded.port, source_url=excluded.source_url, "
      "wg_private_key=excluded.wg_private_key, "
      "wg_public_key=excluded.wg_public_key, dns=excluded.dns, sort=excluded.sort",
      spec.id, spec.name, spec.country, spec.countryCode, spec.type, spec.host, spec.port, spec.sourceUrl,
      priv, pub, spec.dns, spec.sort);
  tx.commit();
  return spec.id;
}

bool Store::removeServer(const std::string& id) {
  Lock lock(_mutex);
  Transaction tx(_db);
  _db.run("DELETE FROM servers WHERE id = ?", id);
  bool removed = _db.changes() > 0;
  tx.commit();
  return removed;
}

std::string Store::addNode(NodeSpec spec) {
  if (!spec.outbound.is_object() || !spec.outbound.contains("protocol") ||
      !spec.outbound["protocol"].is_string())
    throw std::invalid_argument("a node's outbound must be a JSON object with a \"protocol\" text");
  if (spec.name.empty()) throw std::invalid_argument("a node needs a name");
  if (spec.id.empty()) spec.id = newId("node_");
  Lock lock(_mutex);
  Transaction tx(_db);
  auto srv = _db.prepare("SELECT type FROM servers WHERE id = ?");
  srv.bindAll(spec.serverId);
  if (!srv.step()) throw std::invalid_argument("no server " + spec.serverId);
  _db.run(
      "INSERT INTO nodes(id, server_id, name, protocol, outbound, sort) VALUES(?,?,?,?,?,?) ON CONFLICT(id) "
      "DO "
      "UPDATE SET server_id=excluded.server_id, name=excluded.name, protocol=excluded.protocol, "
      "outbound=excluded.outbound, sort=excluded.sort",
      spec.id, spec.serverId, spec.name, spec.outbound["protocol"].get<std::string>(), spec.outbound.dump(),
      spec.sort);
  tx.commit();
  return spec.id;
}

bool Store::removeNode(const std::string& id) {
  Lock lock(_mutex);
  Transaction tx(_db);
  _db.run("DELETE FROM nodes WHERE id = ?", id);
  bool removed = _db.changes() > 0;
  tx.commit();
  return removed;
}

void Store::addPlan(const PlanSpec& spec) {
  if (spec.id.empty() || spec.name.empty()) throw std::invalid_argument("a plan needs an id and a name");
  if (spec.prices.empty()) throw std::invalid_argument("a plan needs at least one price");
  for (const auto& p : spec.prices) {
    if (periodMonths(p.period) == 0) throw std::invalid_argument("unknown period " + p.period);
    if (p.priceCents < 0 || p.regularCents < 0) throw std::invalid_argument("prices cannot be negative");
  }
  Lock lock(_mutex);
  Transaction tx(_db);
  _db.run(
      "INSERT INTO plans(id, name, description, speed_mbps, data_limit_gb, device_limit, currency, sort) "
      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
      "description=excluded.description, "
      "speed_mbps=excluded.speed_mbps, data_limit_gb=excluded.data_limit_gb, "
      "device_limit=excluded.device_limit, "
      "currency=excluded.currency, sort=excluded.sort",
      spec.id, spec.name, spec.description, spec.speedMbps, spec.dataLimitGb, spec.deviceLimit, spec.currency,
      spec.sort);
  _db.run("DELETE FROM plan_prices WHERE plan_id = ?", spec.id);
  for (const auto& p : spec.prices)
    _db.run(
        "INSERT INTO plan_prices(plan_id, period, price_cents, regular_cents, discount_percent) "
        "VALUES(?,?,?,?,?)",
        spec.id, p.period, p.priceCents, p.regularCents, p.discountPercent);
  tx.commit();
}

bool Store::removePlan(const std::string& id) {
  Lock lock(_mutex);
  Transaction tx(_db);
  _db.run("DELETE FROM plans WHERE id = ?", id);
  bool removed = _db.changes() > 0;
  tx.commit();
  return removed;
}

// ---------------------------------------------------------------------------------------------------
// Demo catalogue

namespace {

constexpr std::int64_t kDemoShadowsocksPort = 18388;
constexpr std::int64_t kDemoVmessPort = 18389;

}  // namespace

Json Store::seedDemo() {
  std::string ssPassword, vmessId;
  {
    Lock lock(_mutex);
    auto get = [&](const char* key) -> std::string {
      auto st = _db.prepare("SELECT value FROM settings WHERE key = ?");
      st.bindAll(std::string(key));
      return st.step() ? st.text(0) : std::string();
    };
    ssPassword = get("demo_ss_password");
    vmessId = get("demo_vmess_id");
    Transaction tx(_db);
    if (ssPassword.empty()) {
      ssPassword = randomToken().substr(0, 24);
      _db.run("INSERT INTO settings(key, value) VALUES('demo_ss_password', ?)", ssPassword);
    }
    if (vmessId.empty()) {
      vmessId = randomUuid();
      _db.run("INSERT INTO settings(key, value) VALUES('demo_vmess_id', ?)", vmessId);
    }
    tx.commit();
  }
  // The subscription server first: a new user's default connection is then one that connects.
  addServer(ServerSpec{"demo-sub", "Local demo nodes", "subscription", "Localhost", "", "127.0.0.1", 0,
                       "http://127.0.0.1:8899/sub/demo", "1.1.1.1", 1});
  addServer(ServerSpec{"demo-wg", "Frankfurt WireGuard", "wireguard", "Germany", "de", "127.0.0.1", 51820, "",
                       "1.1.1.1", 2});
  addNode(NodeSpec{"demo-ss", "demo-sub", "Local Shadowsocks",
                   makeOutbound("shadowsocks", "127.0.0.1", kDemoShadowsocksPort, ssPassword, "aes-128-gcm"),
                   1});
  addNode(NodeSpec{"demo-vmess", "demo-sub", "Local VMess",
                   makeOutbound("vmess", "127.0.0.1", kDemoVmessPort, vmessId), 2});
  addPlan(PlanSpec{
      "basic",
      "Basic",
      "One device for everyday browsing.",
      50,
      50,
      1,
      "EUR",
      {{"monthly", 399, 399, std::nullopt}, {"halfyear", 2154, 2394, 10}, {"yearly", 3830, 4788, 20}},
      1});
  addPlan(PlanSpec{
      "standard",
      "Standard",
      "Fast access for the whole household.",
      100,
      200,
      3,
      "EUR",
      {{"monthly", 599, 599, std::nullopt}, {"halfyear", 3235, 3594, 10}, {"yearly", 5750, 7188, 20}},
      2});
  addPlan(PlanSpec{"premium",
                   "Premium",
                   "No limits on speed or data.",
                   0,
                   0,
                   5,
                   "EUR",
                   {{"monthly", 999, 999, std::nullopt},
                    {"halfyear", 5994, 5994, std::nullopt},
                    {"yearly", 9590, 11988, 20}},
                   3});
  return demoNodes();
}

Json Store::demoNodes() {
  Lock lock(_mutex);
  auto get = [&](const char* key) -> std::string {
    auto st = _db.prepare("SELECT value FROM settings WHERE key = ?");
    st.bindAll(std::string(key));
    return st.step() ? st.text(0) : std::string();
  };
  std::string ss = get("demo_ss_password"), vm = get("demo_vmess_id");
  if (ss.empty() || vm.empty())
    throw std::runtime_error("the demo catalogue is not installed (run admin seed-demo)");
  return Json{{"nodes", Json::array({Json{{"node_id", "demo-ss"},
                                          {"protocol", "shadowsocks"},
                                          {"listen", "127.0.0.1"},
                                          {"port", kDemoShadowsocksPort},
                                          {"method", "aes-128-gcm"},
                                          {"password", ss}},
                                     Json{{"node_id", "demo-vmess"},
                                          {"protocol", "vmess"},
                                          {"listen", "127.0.0.1"},
                                          {"port", kDemoVmessPort},
                                          {"uuid", vm},
                                          {"alter_id", 0}}})}};
}

}  // namespace vedovozi::backend
