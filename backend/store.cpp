#include "backend/store.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <chrono>

#include "backend/store_internal.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using namespace store_detail;

// The store itself: schema, clock and settings. The domains live in store_<domain>.cpp.

namespace {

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
CREATE TABLE IF NOT EXISTS sign_in_failures(
  account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  failures INTEGER NOT NULL, last_failure INTEGER NOT NULL);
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

// The database holds password hashes, WireGuard private keys and node passwords: the folder and the
// file are private before SQLite first writes (its journal files take the database file's mode).
void prepareDataDir(const fs::path& dataDir) {
  makePrivateDir(dataDir);
  fs::path db = dataDir / "backend.sqlite3";
  makePrivateFile(db);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path extra = db;
    extra += suffix;
    if (fs::exists(extra)) makePrivateFile(extra);
  }
}

}  // namespace

std::string normaliseEmail(const std::string& raw) {
  auto invalid = [] { return ApiError(400, "invalid_email", "Please enter a valid e-mail address."); };
  if (raw.size() > 1024 || !validUtf8(raw)) throw invalid();
  // NFKC with case folding: "ANNA@", "Ａｎｎａ@" and "anna@" are one address, and so are the
  // composed and decomposed forms of an accented letter.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkcCf = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU has no NFKC case folding");
  icu::UnicodeString folded = nfkcCf->normalize(icu::UnicodeString::fromUTF8(raw), status);
  if (U_FAILURE(status)) throw invalid();
  std::string email;
  folded.toUTF8String(email);
  email = trim(email);
  auto at = email.find('@');
  bool ok = !email.empty() && email.size() <= 254 && at != std::string::npos && at > 0 &&
            email.find('@', at + 1) == std::string::npos && at + 1 < email.size() &&
            email.find('.', at + 1) != std::string::npos && email.back() != '.';
  for (unsigned char c : email)
    if (c <= 0x20 || c == 0x7f) ok = false;
  if (!ok) throw invalid();
  return email;
}

std::string emailUniquenessKey(const std::string& normalised) {
  // Letters that look alike across scripts (Latin "a", Cyrillic "а") share a confusable skeleton
  // (Unicode TR 39); two addresses with one skeleton are one account.
  static USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no confusable data");
    return c;
  }();
  UErrorCode status = U_ZERO_ERROR;
  std::string key(normalised.size() * 4 + 16, '\0');
  int32_t n = uspoof_getSkeletonUTF8(checker, 0, normalised.data(), static_cast<int32_t>(normalised.size()),
                                     key.data(), static_cast<int32_t>(key.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    key.assign(static_cast<std::size_t>(n) + 1, '\0');
    status = U_ZERO_ERROR;
    n = uspoof_getSkeletonUTF8(checker, 0, normalised.data(), static_cast<int32_t>(normalised.size()),
                               key.data(), static_cast<int32_t>(key.size()), &status);
  }
  if (U_FAILURE(status)) return normalised;
  key.resize(static_cast<std::size_t>(n));
  // The skeleton maps some ASCII too ("m" and "rn"); folding it again keeps the key caseless.
  icu::UnicodeString folded;
  const icu::Normalizer2* nfkcCf = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return key;
  folded = nfkcCf->normalize(icu::UnicodeString::fromUTF8(key), status);
  std::string out;
  folded.toUTF8String(out);
  return U_FAILURE(status) ? key : out;
}

Store::Store(const fs::path& dataDir, Options options)
    : _dataDir(dataDir),
      _options(options),
      _db((prepareDataDir(dataDir), (dataDir / "backend.sqlite3").string())) {
  migrate();
}

Store::~Store() = default;

void Store::migrate() {
  Lock lock(_mutex);
  _db.exec(kSchema);
  // Uniqueness of addresses goes by a key that look-alike addresses share; databases from before it
  // get the key filled in.
  auto has = _db.prepare("SELECT COUNT(*) FROM pragma_table_info('accounts') WHERE name = 'email_key'");
  has.step();
  if (has.integer(0) == 0) {
    Transaction tx(_db);
    _db.exec("ALTER TABLE accounts ADD COLUMN email_key TEXT");
    std::vector<std::pair<std::string, std::string>> rows;
    auto all = _db.prepare("SELECT id, email FROM accounts");
    while (all.step()) rows.emplace_back(all.text(0), all.text(1));
    for (const auto& [id, email] : rows)
      _db.run("UPDATE accounts SET email_key = ? WHERE id = ?", emailUniquenessKey(email), id);
    tx.commit();
  }
  _db.exec("CREATE INDEX IF NOT EXISTS accounts_email_key ON accounts(email_key)");
}

std::int64_t Store::now() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + _clockOffset.load();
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

}  // namespace vedovozi::backend
