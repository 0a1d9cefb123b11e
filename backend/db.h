// A thin RAII layer over SQLite: one connection, prepared statements with bound parameters only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vedovozi::backend {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database;

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  // A statement lent by `owner`'s cache, handed back (reset, bindings cleared) when destroyed.
  Statement(sqlite3* db, sqlite3_stmt* stmt, Database* owner, const std::string* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bindNull(int index);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bindNull(index);
  }

  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& bindAll(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // True while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool isNull(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optText(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optInteger(int column) const;
  double real(int column) const;

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
  Database* _owner = nullptr;
  const std::string* _sql = nullptr;
};

class Database {
 public:
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(std::string_view sql);
  // Statements are compiled once per text and kept: most requests run the same few, and compiling
  // cost more than running them.
  Statement prepare(std::string_view sql);
  std::int64_t changes() const;

  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    prepare(sql).bindAll(args...).run();
  }

 private:
  friend class Statement;
  void giveBack(const std::string& sql, sqlite3_stmt* stmt);

  sqlite3* _db = nullptr;
  std::mutex _cacheMutex;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> _cache;  // idle statements per text
};

// Rolls back unless commit() was called, so an exception never leaves a half-written change.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  void commit();

 private:
  Database& _db;
  bool _done = false;
};

}  // namespace vedovozi::backend
