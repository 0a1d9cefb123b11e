#include "backend/db.h"

#include <sqlite3.h>

namespace vedovozi::backend {

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : _db(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK)
    fail(db, "prepare");
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, Database* owner, const std::string* sql)
    : _db(db), _stmt(stmt), _owner(owner), _sql(sql) {}

Statement::~Statement() {
  if (!_stmt) return;
  if (_owner) {
    // Resetting ends the statement's read of the database, as finalising would.
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
    _owner->giveBack(*_sql, _stmt);
  } else {
    sqlite3_finalize(_stmt);
  }
}

Statement::Statement(Statement&& other) noexcept
    : _db(other._db), _stmt(other._stmt), _owner(other._owner), _sql(other._sql) {
  other._stmt = nullptr;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    fail(_db, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK) fail(_db, "bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(_stmt, index, value) != SQLITE_OK) fail(_db, "bind");
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(_stmt, index) != SQLITE_OK) fail(_db, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(_db, "step");
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(_stmt, column);
  int n = sqlite3_column_bytes(_stmt, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(_stmt, column);
}

std::optional<std::int64_t> Statement::optInteger(int column) const {
  if (isNull(column)) return std::nullopt;
  return integer(column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(_stmt, column);
}

Database::Database(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = _db ? sqlite3_errmsg(_db) : "out of memory";
    if (_db) sqlite3_close(_db);
    throw DbError("cannot open database " + path + ": " + msg);
  }
  // The admin command may write while the server runs: wait for the other writer instead of failing.
  sqlite3_busy_timeout(_db, 5000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
  exec("PRAGMA synchronous=NORMAL");
}

Database::~Database() {
  for (auto& [sql, idle] : _cache)
    for (sqlite3_stmt* stmt : idle) sqlite3_finalize(stmt);
  if (_db) sqlite3_close(_db);
}

void Database::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(_db, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError("exec: " + msg);
  }
}

Statement Database::prepare(std::string_view sql) {
  std::lock_guard<std::mutex> lock(_cacheMutex);
  auto it = _cache.try_emplace(std::string(sql)).first;
  sqlite3_stmt* stmt = nullptr;
  if (!it->second.empty()) {
    stmt = it->second.back();
    it->second.pop_back();
  } else if (sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    fail(_db, "prepare");
  }
  return Statement(_db, stmt, this, &it->first);
}

void Database::giveBack(const std::string& sql, sqlite3_stmt* stmt) {
  std::lock_guard<std::mutex> lock(_cacheMutex);
  _cache[sql].push_back(stmt);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(_db);
}

Transaction::Transaction(Database& db) : _db(db) {
  _db.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!_done) {
    try {
      _db.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  _db.exec("COMMIT");
  _done = true;
}

}  // namespace vedovozi::backend
