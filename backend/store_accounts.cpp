#include "backend/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <semaphore>
#include <sstream>
#include <thread>

#include "backend/store_internal.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using namespace store_detail;

// ---------------------------------------------------------------------------------------------------
// Passwords and outbox

namespace {

// Each password hash takes 16 MB and a core for ~50 ms. Running more at once than there are cores
// finishes none sooner and only multiplies the memory, so a burst of sign-ins queues here.
class HashSlot {
 public:
  HashSlot() { slots().acquire(); }
  ~HashSlot() { slots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;

 private:
  static std::counting_semaphore<1024>& slots() {
    static std::counting_semaphore<1024> s(
        static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 2u, 1024u)));
    return s;
  }
};

}  // namespace

std::string Store::hashPassword(const std::string& password) const {
  wire::Bytes salt = wire::randomBytes(16);
  HashSlot slot;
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
  HashSlot slot;
  wire::Bytes got =
      wire::scrypt(password, *salt, std::stoull(parts[1]), static_cast<std::uint32_t>(std::stoul(parts[2])),
                   static_cast<std::uint32_t>(std::stoul(parts[3])), hash->size());
  return wire::equalConstantTime(got, *hash);
}

void Store::writeOutbox(const std::string& email, const std::string& subject, const std::string& text) {
  // Mails hold live codes and reset links: readable by the server's user only.
  fs::path dir = _dataDir / "outbox";
  makePrivateDir(dir);
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%lld-%04lld", static_cast<long long>(ms),
                static_cast<long long>(++_outboxCounter % 10000));
  fs::path file = dir / (std::string(stamp) + "-" + fileSafe(email) + ".txt");
  std::string message = "To: " + email + "\nSubject: " + subject + "\n\n" + text + "\n";
  writePrivateFile(file, message);
  if (_options.printOutbox)
    std::cout << "outbox: " << file.filename().string() << "\n" << message << std::flush;
}

std::optional<std::string> Store::accountIdByEmail(const std::string& email) {
  auto st = _db.prepare("SELECT id FROM accounts WHERE email_key = ? ORDER BY created_at, rowid LIMIT 1");
  st.bindAll(emailUniquenessKey(email));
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
  _db.run(
      "INSERT INTO accounts(id, email, email_key, full_name, password_hash, created_at) VALUES(?,?,?,?,?,?)",
      id, email, emailUniquenessKey(email), name, hash, now());
  Json reply = authReply(id, device);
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
    auto st = _db.prepare(
        "SELECT id, password_hash FROM accounts WHERE email_key = ? ORDER BY created_at, rowid LIMIT 1");
    st.bindAll(emailUniquenessKey(email));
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
  Json reply = authReply(*id, device);
  tx.commit();
  return reply;
}

void Store::listSessionDeviceLocked(const std::string& accountId, const DeviceFields& device) {
  auto st = _db.prepare("SELECT id FROM devices WHERE account_id = ? AND device_id = ?");
  st.bindAll(accountId, device.deviceId);
  if (st.step()) {
    _db.run("UPDATE devices SET last_seen_at = ? WHERE id = ?", now(), st.text(0));
    return;
  }
  auto recent = _db.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ? AND created_at > ?");
  recent.bindAll(accountId, now() - 24 * 3600);
  recent.step();
  if (recent.integer(0) >= _options.newDevicesPerDay)
    throw ApiError(429, "too_many_devices",
                   "Too many new devices were added to this account today. Please try again tomorrow.");
  // Listed without a slot of the plan: the device takes one when it lists nodes or connects, as
  // the client does right after signing in, so signing in alone never pushes another device out
  // of the count.
  _db.run(
      "INSERT INTO devices(id, account_id, device_id, name, platform, is_active, created_at, last_seen_at) "
      "VALUES(?,?,?,?,?,0,?,?)",
      newId("dev_"), accountId, device.deviceId, device.name, device.platform, now(), now());
}

Json Store::authReply(const std::string& accountId, const DeviceFields& given) {
  // Every session belongs to a device on the account's list, so the owner can see and revoke it.
  DeviceFields device = given;
  if (trim(device.deviceId).empty()) device.deviceId = kUnknownDeviceId;
  listSessionDeviceLocked(accountId, device);
  std::string token = randomToken();
  std::int64_t expires = now() + kSessionLifetime;
  _db.run("INSERT INTO sessions(token_hash, account_id, device_id, created_at, expires_at) VALUES(?,?,?,?,?)",
          sha256Hex(token), accountId, device.deviceId, now(), expires);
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
  // Every open link of the account dies with the old password, not only the one used.
  _db.run("UPDATE password_resets SET used = 1 WHERE account_id = ?", account);
  _db.run("UPDATE accounts SET password_hash = ? WHERE id = ?", hash, account);
  // A new password ends every session that the old one opened, and lifts a lock: the owner proved
  // the mailbox, and the guesses were against the old password.
  _db.run("DELETE FROM sessions WHERE account_id = ?", account);
  _db.run("DELETE FROM sign_in_failures WHERE account_id = ?", account);
  tx.commit();
  return true;
}

std::optional<AuthContext> Store::authenticate(const std::string& bearerToken) {
  if (bearerToken.empty() || bearerToken.size() > 512) return std::nullopt;
  std::string hash = sha256Hex(bearerToken);
  Lock lock(_mutex);
  // A session whose device is not on the account's list (an older database) is not honoured.
  auto st = _db.prepare(
      "SELECT s.account_id, s.device_id FROM sessions s JOIN devices d ON d.account_id = s.account_id AND "
      "d.device_id = s.device_id WHERE s.token_hash = ? AND s.expires_at > ?");
  st.bindAll(hash, now());
  if (!st.step()) return std::nullopt;
  return AuthContext{st.text(0), hash, st.text(1)};
}

SignInState Store::signInState(const std::string& email, const std::string& deviceId) {
  Lock lock(_mutex);
  SignInState state;
  state.accountId = accountIdByEmail(email);
  if (!state.accountId) return state;
  // The client's fallback id is the same on every machine, so it proves nothing.
  if (!deviceId.empty() && deviceId != kUnknownDeviceId) {
    auto dev = _db.prepare("SELECT 1 FROM devices WHERE account_id = ? AND device_id = ? AND is_active = 1");
    dev.bindAll(*state.accountId, deviceId);
    state.trustedDevice = dev.step();
  }
  auto st = _db.prepare("SELECT failures, last_failure FROM sign_in_failures WHERE account_id = ?");
  st.bindAll(*state.accountId);
  if (st.step()) {
    state.failures = static_cast<int>(st.integer(0));
    state.lastFailure = st.integer(1);
  }
  return state;
}

void Store::recordSignInFailure(const std::string& accountId) {
  Lock lock(_mutex);
  _db.run(
      "INSERT INTO sign_in_failures(account_id, failures, last_failure) VALUES(?, 1, ?) "
      "ON CONFLICT(account_id) DO UPDATE SET failures = failures + 1, last_failure = excluded.last_failure",
      accountId, now());
}

void Store::clearSignInFailures(const std::string& accountId) {
  Lock lock(_mutex);
  _db.run("DELETE FROM sign_in_failures WHERE account_id = ?", accountId);
}

bool Store::unlockAccount(const std::string& rawEmail) {
  std::string email = normaliseEmail(rawEmail);
  Lock lock(_mutex);
  auto id = accountIdByEmail(email);
  if (!id) return false;
  _db.run("DELETE FROM sign_in_failures WHERE account_id = ?", *id);
  return true;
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
  _db.run(
      "INSERT INTO accounts(id, email, email_key, full_name, password_hash, created_at) VALUES(?,?,?,?,?,?)",
      id, email, emailUniquenessKey(email), name, hash, now());
  tx.commit();
  return id;
}

Json Store::listAccounts() {
  Lock lock(_mutex);
  auto st = _db.prepare(
      "SELECT a.id, a.email, a.full_name, a.created_at, "
      "(SELECT plan_id || ' ' || period || ' until ' FROM subscriptions s "
      " WHERE s.account_id = a.id AND s.status = 'active' AND s.expires_at > ?1 ORDER BY expires_at DESC "
      "LIMIT 1), "
      "(SELECT COUNT(*) FROM devices d WHERE d.account_id = a.id AND d.is_active = 1), "
      "(SELECT expires_at FROM subscriptions s WHERE s.account_id = a.id AND s.status = 'active' AND "
      " s.expires_at > ?1 ORDER BY expires_at DESC LIMIT 1) "
      "FROM accounts a ORDER BY a.created_at, a.email");
  st.bindAll(now());
  Json list = Json::array();
  while (st.step())
    list.push_back(
        Json{{"id", st.text(0)},
             {"email", st.text(1)},
             {"full_name", st.text(2)},
             {"created_at", isoUtc(st.integer(3))},
             {"active_subscription", st.isNull(4) ? Json(nullptr) : Json(st.text(4) + isoUtc(st.integer(6)))},
             {"active_devices", st.integer(5)}});
  return list;
}

}  // namespace vedovozi::backend
