#include "backend/store.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "backend/util.h"
#include "wire/crypto.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using Lock = std::lock_guard<std::mutex>;

namespace {

constexpr std::int64_t kCodeLifetime = 10 * 60;
constexpr std::int64_t kRegTokenLifetime = 30 * 60;
constexpr std::int64_t kSessionLifetime = 30 * 24 * 3600;
constexpr std::int64_t kResetLifetime = 60 * 60;
constexpr int kMaxCodeAttempts = 5;
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxName = 200;

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, full_name TEXT NOT NULL,
  password_hash TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS reg_codes(
  email TEXT PRIMARY KEY, code_hash TEXT NOT NULL, salt TEXT NOT NULL, expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS reg_tokens(token_hash TEXT PRIMARY KEY, email TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  device_id TEXT, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS password_resets(
  token_hash TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL, name TEXT NOT NULL, platform TEXT NOT NULL, is_active INTEGER NOT NULL,
  created_at INTEGER NOT NULL, last_seen_at INTEGER, UNIQUE(account_id, device_id));
CREATE TABLE IF NOT EXISTS servers(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, country TEXT NOT NULL DEFAULT '', country_code TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL CHECK(type IN ('wireguard','subscription')), host TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 0, source_url TEXT NOT NULL DEFAULT '', wg_private_key TEXT, wg_public_key TEXT,
  dns TEXT NOT NULL DEFAULT '1.1.1.1', sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS nodes(
  id TEXT PRIMARY KEY, server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, name TEXT NOT NULL,
  protocol TEXT NOT NULL, outbound TEXT NOT NULL, sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS wg_peers(
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, device_id TEXT NOT NULL,
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, private_key TEXT NOT NULL,
  public_key TEXT NOT NULL, address_index INTEGER NOT NULL,
  PRIMARY KEY(account_id, device_id, server_id), UNIQUE(server_id, address_index));
CREATE TABLE IF NOT EXISTS plans(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  speed_mbps INTEGER NOT NULL DEFAULT 0, data_limit_gb INTEGER NOT NULL DEFAULT 0,
  device_limit INTEGER NOT NULL DEFAULT 0, currency TEXT NOT NULL DEFAULT 'EUR', sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS plan_prices(
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE, period TEXT NOT NULL,
  price_cents INTEGER NOT NULL, regular_cents INTEGER NOT NULL, discount_percent INTEGER,
  PRIMARY KEY(plan_id, period));
CREATE TABLE IF NOT EXISTS subscriptions(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  plan_id TEXT NOT NULL, plan_name TEXT NOT NULL, period TEXT NOT NULL, status TEXT NOT NULL,
  speed_mbps INTEGER NOT NULL, data_limit_gb INTEGER NOT NULL, device_limit INTEGER NOT NULL,
  price_cents INTEGER NOT NULL, currency TEXT NOT NULL,
  created_at INTEGER NOT NULL, starts_at INTEGER, expires_at INTEGER);
CREATE INDEX IF NOT EXISTS subscriptions_account ON subscriptions(account_id, status);
CREATE TABLE IF NOT EXISTS payments(
  id TEXT PRIMARY KEY, subscription_id TEXT NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL, amount_cents INTEGER NOT NULL, currency TEXT NOT NULL, status TEXT NOT NULL,
  created_at INTEGER NOT NULL, paid_at INTEGER);
CREATE TABLE IF NOT EXISTS device_usage(
  device_row TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE, month TEXT NOT NULL,
  bytes_up INTEGER NOT NULL DEFAULT 0, bytes_down INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(device_row, month));
CREATE TABLE IF NOT EXISTS account_usage(
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, month TEXT NOT NULL,
  bytes_up INTEGER NOT NULL DEFAULT 0, bytes_down INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(account_id, month));
)sql";

const char* kSubscriptionColumns =
    "id, plan_id, plan_name, period, status, speed_mbps, data_limit_gb, device_limit, starts_at, expires_at, "
    "price_cents, currency";

int periodMonths(const std::string& period) {
  if (period == "monthly") return 1;
  if (period == "halfyear") return 6;
  if (period == "yearly") return 12;
  return 0;
}

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string newId(const char* prefix) {
  return std::string(prefix) + randomHex(8);
}

Json optIso(const std::optional<std::int64_t>& t) {
  return t ? Json(isoUtc(*t)) : Json(nullptr);
}

double centsToAmount(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

wire::X25519KeyPair wireguardKeyPair() {
  // WireGuard keeps private keys clamped; the same clamping X25519 applies anyway.
  wire::Bytes seed = wire::randomBytes(32);
  seed[0] &= 248;
  seed[31] &= 127;
  seed[31] |= 64;
  return wire::x25519FromPrivate(seed);
}

std::string wireguardAddress(std::int64_t index) {
  return "10.66." + std::to_string(index / 256) + "." + std::to_string(index % 256) + "/32";
}

}  // namespace

std::string normaliseEmail(const std::string& raw) {
  std::string email = toLowerAscii(trim(raw));
  auto at = email.find('@');
  bool ok = !email.empty() && email.size() <= 254 && at != std::string::npos && at > 0 &&
            email.find('@', at + 1) == std::string::npos && at + 1 < email.size() &&
            email.find('.', at + 1) != std::string::npos && email.back() != '.';
  for (unsigned char c : email)
    if (c <= 0x20 || c == 0x7f) ok = false;
  if (!ok) throw ApiError(400, "invalid_email", "Please enter a valid e-mail address.");
  return email;
}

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

Store::Store(const fs::path& dataDir, Options options)
    : _dataDir(dataDir),
      _options(options),
      _db((fs::create_directories(dataDir), (dataDir / "backend.sqlite3").string())) {
  migrate();
}

Store::~Store() = default;

void Store::migrate() {
  Lock lock(_mutex);
  _db.exec(kSchema);
}

std::int64_t Store::now() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + _clockOffset.load();
}

// ---------------------------------------------------------------------------------------------------
// Passwords and outbox

std::string Store::hashPassword(const std::string& password) const {
  wire::Bytes salt = wire::randomBytes(16);
  wire::Bytes hash = wire::scrypt(password, salt, _options.scryptN, 8, 1, 32);
  return "scrypt$" + std::to_string(_options.scryptN) + "$8$1$" + wire::base64Encode(salt) + "$" +
         wire::base64Encode(hash);
}

bool Store::verifyPassword(const std::string& password, const std::string& stored) const {
  std::vector<std::string> parts;
  std::stringstream ss(stored);
  std::string part;
  while (std::getline(ss, part, '$')) parts.push_back(part);
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  auto salt = wire::base64Decode(parts[4]);
  auto hash = wire::base64Decode(parts[5]);
  if (!salt || !hash || !isDigits(parts[1]) || !isDigits(parts[2]) || !isDigits(parts[3])) return false;
  wire::Bytes got =
      wire::scrypt(password, *salt, std::stoull(parts[1]), static_cast<std::uint32_t>(std::stoul(parts[2])),
                   static_cast<std::uint32_t>(std::stoul(parts[3])), hash->size());
  return wire::equalConstantTime(got, *hash);
}

void Store::writeOutbox(const std::string& email, const std::string& subject, const std::string& text) {
  fs::path dir = _dataDir / "outbox";
  fs::create_directories(dir);
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%lld-%04lld", static_cast<long long>(ms),
                static_cast<long long>(++_outboxCounter % 10000));
  fs::path file = dir / (std::string(stamp) + "-" + fileSafe(email) + ".txt");
  std::string message = "To: " + email + "\nSubject: " + subject + "\n\n" + text + "\n";
  {
    std::ofstream out(file, std::ios::binary);
    out << message;
  }
  if (_options.printOutbox)
    std::cout << "outbox: " << file.filename().string() << "\n" << message << std::flush;
}

std::optional<std::string> Store::accountIdByEmail(const std::string& email) {
  auto st = _db.prepare("SELECT id FROM accounts WHERE email = ?");
  st.bindAll(email);
  if (st.step()) return st.text(0);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Registration and sign-in

Json Store::registerStart(const std::string& rawEmail) {
  std::string email = normaliseEmail(rawEmail);
  std::string code(6, '0');
  wire::Bytes r = wire::randomBytes(8);
  std::uint64_t v = 0;
  for (auto b : r) v = (v << 8) | b;
  std::snprintf(code.data(), 7, "%06llu", static_cast<unsigned long long>(v % 1000000));
  std::string salt = randomHex(16);
  {
    Lock lock(_mutex);
    if (accountIdByEmail(email))
      throw ApiError(409, "email_taken", "An account with this e-mail already exists. Please sign in.");
    Transaction tx(_db);
    _db.run(
        "INSERT INTO reg_codes(email, code_hash, salt, expires_at, attempts, created_at) VALUES(?,?,?,?,0,?) "
        "ON CONFLICT(email) DO UPDATE SET code_hash=excluded.code_hash, salt=excluded.salt, "
        "expires_at=excluded.expires_at, attempts=0, created_at=excluded.created_at",
        email, sha256Hex(salt + code), salt, now() + kCodeLifetime, now());
    tx.commit();
    writeOutbox(email, "Your VedovOZI verification code",
                "Your verification code is " + code + ".\ncode: " + code + "\nIt expires in 10 minutes.");
  }
  return Json{{"ok", true}, {"email", email}, {"expires_in", kCodeLifetime / 60}, {"sent", true}};
}

Json Store::registerVerify(const std::string& rawEmail, const std::string& code) {
  std::string email = normaliseEmail(rawEmail);
  Lock lock(_mutex);
  Transaction tx(_db);
  auto st = _db.prepare("SELECT code_hash, salt, expires_at, attempts FROM reg_codes WHERE email = ?");
  st.bindAll(email);
  if (!st.step()) throw ApiError(400, "invalid_code", "The code is invalid. Request a new one.");
  std::string hash = st.text(0), salt = st.text(1);
  std::int64_t expires = st.integer(2), attempts = st.integer(3);
  if (expires <= now()) {
    _db.run("DELETE FROM reg_codes WHERE email = ?", email);
    tx.commit();
    throw ApiError(400, "code_expired", "The code has expired. Request a new one.");
  }
  if (!wire::equalConstantTime(wire::toBytes(sha256Hex(salt + code)), wire::toBytes(hash))) {
    if (attempts + 1 >= kMaxCodeAttempts) {
      _db.run("DELETE FROM reg_codes WHERE email = ?", email);
      tx.commit();
      throw ApiError(400, "too_many_attempts", "Too many wrong codes. Request a new one.");
    }
    _db.run("UPDATE reg_codes SET attempts = attempts + 1 WHERE email = ?", email);
    tx.commit();
    throw ApiError(400, "invalid_code", "The code is incorrect.");
  }
  _db.run("DELETE FROM reg_codes WHERE email = ?", email);
  std::string token = randomToken();
  _db.run("INSERT INTO reg_tokens(token_hash, email, expires_at) VALUES(?,?,?)", sha256Hex(token), email,
          now() + kRegTokenLifetime);
  tx.commit();
  return Json{{"ok", true}, {"reg_token", token}, {"email", email}};
}

namespace {

void checkPassword(const std::string& password) {
  if (password.size() < kMinPassword)
    throw ApiError(400, "weak_password", "The password must have at least 8 characters.");
  if (password.size() > kMaxPassword) throw ApiError(400, "invalid_password", "The password is too long.");
}

std::string checkName(const std::string& raw) {
  std::string name = trim(raw);
  if (name.empty()) throw ApiError(400, "invalid_name", "Please enter your name.");
  if (name.size() > kMaxName) throw ApiError(400, "invalid_name", "The name is too long.");
  return name;
}

}  // namespace

Json Store::registerComplete(const std::string& regToken, const std::string& rawEmail,
                             const std::string& rawName, const std::string& password,
                             const DeviceFields& device) {
  std::string email = normaliseEmail(rawEmail);
  std::string name = checkName(rawName);
  checkPassword(password);
  std::string tokenHash = sha256Hex(regToken);
  auto tokenValid = [&] {
    auto st = _db.prepare("SELECT email, expires_at FROM reg_tokens WHERE token_hash = ?");
    st.bindAll(tokenHash);
    if (!st.step() || st.integer(1) <= now())
      throw ApiError(400, "invalid_token", "The registration has expired. Please start again.");
    if (st.text(0) != email)
      throw ApiError(400, "invalid_token", "The registration does not match this e-mail address.");
  };
  {
    Lock lock(_mutex);
    tokenValid();
  }
  // Hashing takes a while; it runs outside the lock so other requests keep flowing.
  std::string hash = hashPassword(password);
  Lock lock(_mutex);
  Transaction tx(_db);
  tokenValid();
  _db.run("DELETE FROM reg_tokens WHERE token_hash = ?", tokenHash);
  if (accountIdByEmail(email))
    throw ApiError(409, "email_taken", "An account with this e-mail already exists. Please sign in.");
  std::string id = newId("acc_");
  _db.run("INSERT INTO accounts(id, email, full_name, password_hash, created_at) VALUES(?,?,?,?,?)", id,
          email, name, hash, now());
  Json reply = authReply(id, device.deviceId);
  tx.commit();
  return reply;
}

Json Store::login(const std::string& rawEmail, const std::string& password, const DeviceFields& device) {
  std::string email;
  try {
    email = normaliseEmail(rawEmail);
  } catch (const ApiError&) {
    throw ApiError(401, "invalid_credentials", "Invalid e-mail or password.");
  }
  std::optional<std::string> id, stored;
  {
    Lock lock(_mutex);
    auto st = _db.prepare("SELECT id, password_hash FROM accounts WHERE email = ?");
    st.bindAll(email);
    if (st.step()) {
      id = st.text(0);
      stored = st.text(1);
    }
  }
  // Unknown addresses cost one hash too, so the answer time does not tell which addresses exist.
  static const std::string dummy = hashPassword("not-a-password");
  bool ok = verifyPassword(password, stored ? *stored : dummy) && id;
  if (!ok) throw ApiError(401, "invalid_credentials", "Invalid e-mail or password.");
  Lock lock(_mutex);
  Transaction tx(_db);
  Json reply = authReply(*id, device.deviceId);
  tx.commit();
  return reply;
}

Json Store::authReply(const std::string& accountId, const std::string& deviceId) {
  std::string token = randomToken();
  std::int64_t expires = now() + kSessionLifetime;
  _db.run("INSERT INTO sessions(token_hash, account_id, device_id, created_at, expires_at) VALUES(?,?,?,?,?)",
          sha256Hex(token), accountId, deviceId, now(), expires);
  auto sub = activeSubscription(accountId);
  return Json{{"ok", true},
              {"token", token},
              {"expires_at", isoUtc(expires)},
              {"user", userJson(accountId)},
              {"subscription", sub ? *sub : Json(nullptr)}};
}

void Store::forgot(const std::string& rawEmail, const std::string& baseUrl) {
  std::string email = normaliseEmail(rawEmail);
  Lock lock(_mutex);
  auto id = accountIdByEmail(email);
  if (!id) return;  // the caller answers the same either way
  std::string token = randomToken();
  Transaction tx(_db);
  _db.run("INSERT INTO password_resets(token_hash, account_id, expires_at) VALUES(?,?,?)", sha256Hex(token),
          *id, now() + kResetLifetime);
  tx.commit();
  writeOutbox(
      email, "Reset your VedovOZI password",
      "Open this link to choose a new password (valid for one hour):\n" + baseUrl + "/reset/" + token);
}

bool Store::resetTokenValid(const std::string& token) {
  Lock lock(_mutex);
  auto st = _db.prepare("SELECT 1 FROM password_resets WHERE token_hash = ? AND used = 0 AND expires_at > ?");
  st.bindAll(sha256Hex(token), now());
  return st.step();
}

bool Store::resetPassword(const std::string& token, const std::string& newPassword) {
  checkPassword(newPassword);
  if (!resetTokenValid(token)) return false;
  std::string hash = hashPassword(newPassword);
  Lock lock(_mutex);
  Transaction tx(_db);
  auto st = _db.prepare(
      "SELECT account_id FROM password_resets WHERE token_hash = ? AND used = 0 AND expires_at > ?");
  st.bindAll(sha256Hex(token), now());
  if (!st.step()) return false;
  std::string account = st.text(0);
  _db.run("UPDATE password_resets SET used = 1 WHERE token_hash = ?", sha256Hex(token));
  _db.run("UPDATE accounts SET password_hash = ? WHERE id = ?", hash, account);
  // A new password ends every session that the old one opened.
  _db.run("DELETE FROM sessions WHERE account_id = ?", account);
  tx.commit();
  return true;
}

std::optional<AuthContext> Store::authenticate(const std::string& bearerToken) {
  if (bearerToken.empty() || bearerToken.size() > 512) return std::nullopt;
  std::string hash = sha256Hex(bearerToken);
  Lock lock(_mutex);
  auto st = _db.prepare("SELECT account_id FROM sessions WHERE token_hash = ? AND expires_at > ?");
  st.bindAll(hash, now());
  if (!st.step()) return std::nullopt;
  return AuthContext{st.text(0), hash};
}

void Store::logout(const AuthContext& auth) {
  Lock lock(_mutex);
  _db.run("DELETE FROM sessions WHERE token_hash = ?", auth.tokenHash);
}

Json Store::userJson(const std::string& accountId) {
  auto st = _db.prepare("SELECT id, email, full_name, created_at FROM accounts WHERE id = ?");
  st.bindAll(accountId);
  if (!st.step()) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
  return Json{{"id", st.text(0)},
              {"email", st.text(1)},
              {"full_name", st.text(2)},
              {"created_at", isoUtc(st.integer(3))}};
}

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

Json Store::me(const AuthContext& auth) {
  bool stripe = stripeEnabled();
  Lock lock(_mutex);
  Json user = userJson(auth.accountId);
  auto sub = activeSubscription(auth.accountId);
  auto pending = pendingSubscription(auth.accountId);
  auto count = _db.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ? AND is_active = 1");
  count.bindAll(auth.accountId);
  count.step();
  auto usage =
      _db.prepare("SELECT bytes_up + bytes_down FROM account_usage WHERE account_id = ? AND month = ?");
  usage.bindAll(auth.accountId, monthKey(now()));
  std::int64_t used = usage.step() ? usage.integer(0) : 0;
  Json data = Json::object();
  data["used_bytes"] = used;
  bool over = false;
  if (sub && (*sub)["data_limit_gb"].get<std::int64_t>() > 0) {
    std::int64_t limit = (*sub)["data_limit_gb"].get<std::int64_t>();
    data["limit_gb"] = limit;
    over = used >= limit * 1000000000LL;
  }
  data["over_limit"] = over;
  data["resets_at"] = isoUtc(nextMonthStart(now()));
  return Json{{"ok", true},
              {"user", user},
              {"subscription", sub ? *sub : Json(nullptr)},
              {"pending_subscription", pending ? *pending : Json(nullptr)},
              {"devices_used", count.integer(0)},
              {"stripe_enabled", stripe},
              {"data_usage", data}};
}

// ---------------------------------------------------------------------------------------------------
// Devices

namespace {

Json deviceJson(Statement& st) {
  return Json{{"id", st.text(0)},
              {"device_id", st.text(1)},
              {"name", st.text(2)},
              {"platform", st.text(3)},
              {"is_active", st.integer(4) != 0},
              {"last_seen_at", optIso(st.optInteger(5))},
              {"created_at", isoUtc(st.integer(6))}};
}

const char* kDeviceColumns = "id, device_id, name, platform, is_active, last_seen_at, created_at";

}  // namespace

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
      if (count.integer(0) >= limit)
        throw ApiError(403, "device_limit",
                       "Device limit reached: your plan allows " + std::to_string(limit) +
                           (limit == 1 ? " device" : " devices") +
                           ". Revoke a device in the Devices tab to use this one.");
    }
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

// ---------------------------------------------------------------------------------------------------
// Catalogue

namespace {

Json serverJson(Statement& st) {
  return Json{{"id", st.text(0)},           {"name", st.text(1)},   {"country", st.text(2)},
              {"country_code", st.text(3)}, {"type", st.text(4)},   {"source_url", st.text(5)},
              {"host", st.text(6)},         {"port", st.integer(7)}};
}

const char* kServerColumns = "id, name, country, country_code, type, source_url, host, port";

}  // namespace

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
  if (!activeSubscription(auth.accountId)) return Json{{"ok", true}, {"nodes", Json::array()}};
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
    auto next = _db.prepare("SELECT COALESCE(MAX(address_index), 1) + 1 FROM wg_peers WHERE server_id = ?");
    next.bindAll(serverId);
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
// Subscriptions and payments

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
      "WHERE a.email = ? AND u.month = ?");
  st.bindAll(normaliseEmail(email), monthKey(at ? *at : now()));
  if (!st.step()) return {};
  return {st.integer(0), st.integer(1)};
}

UsageTotals Store::deviceUsage(const std::string& email, const std::string& deviceId,
                               std::optional<std::int64_t> at) {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT u.bytes_up, u.bytes_down FROM device_usage u JOIN devices d ON d.id = u.device_row "
      "JOIN accounts a ON a.id = d.account_id WHERE a.email = ? AND d.device_id = ? AND u.month = ?");
  st.bindAll(normaliseEmail(email), deviceId, monthKey(at ? *at : now()));
  if (!st.step()) return {};
  return {st.integer(0), st.integer(1)};
}

// ---------------------------------------------------------------------------------------------------
// Settings

bool Store::stripeEnabled() {
  Lock lock(_mutex);
  if (_stripeOverride) return *_stripeOverride;
  auto st = _db.prepare("SELECT value FROM settings WHERE key = 'stripe_enabled'");
  return st.step() && st.text(0) == "1";
}

void Store::setStripeEnabled(bool enabled) {
  Lock lock(_mutex);
  _stripeOverride.reset();
  _db.run(
      "INSERT INTO settings(key, value) VALUES('stripe_enabled', ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      std::string(enabled ? "1" : "0"));
}

// ---------------------------------------------------------------------------------------------------
// Administration

std::string Store::createUser(const std::string& rawEmail, const std::string& password,
                              const std::string& rawName) {
  std::string email = normaliseEmail(rawEmail);
  std::string name = checkName(rawName);
  checkPassword(password);
  std::string hash = hashPassword(password);
  Lock lock(_mutex);
  Transaction tx(_db);
  if (auto existing = accountIdByEmail(email)) {
    // Re-running the demo set-up keeps the account and puts the known password back.
    _db.run("UPDATE accounts SET password_hash = ?, full_name = ? WHERE id = ?", hash, name, *existing);
    tx.commit();
    return *existing;
  }
  std::string id = newId("acc_");
  _db.run("INSERT INTO accounts(id, email, full_name, password_hash, created_at) VALUES(?,?,?,?,?)", id,
          email, name, hash, now());
  tx.commit();
  return id;
}

Json Store::listAccounts() {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT a.id, a.email, a.full_name, a.created_at, "
      "(SELECT plan_id || ' ' || period || ' until ' || expires_at FROM subscriptions s "
      " WHERE s.account_id = a.id AND s.status = 'active' AND s.expires_at > ? ORDER BY expires_at DESC "
      "LIMIT 1), "
      "(SELECT COUNT(*) FROM devices d WHERE d.account_id = a.id AND d.is_active = 1) "
      "FROM accounts a ORDER BY a.created_at, a.email");
  st.bindAll(now());
  Json list = Json::array();
  while (st.step())
    list.push_back(Json{{"id", st.text(0)},
                        {"email", st.text(1)},
                        {"full_name", st.text(2)},
                        {"created_at", isoUtc(st.integer(3))},
                        {"active_subscription", st.isNull(4) ? Json(nullptr) : Json(st.text(4))},
                        {"active_devices", st.integer(5)}});
  return list;
}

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
