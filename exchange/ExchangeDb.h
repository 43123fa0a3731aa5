// A thin owner of one SQLite connection and its prepared statements, for the
// exchange's store. Every value goes in through bound parameters; texts are
// byte strings (GBK) bound as blobs unless bound as UTF-8 text on purpose.
// Failures raise Exception with SQLite's message.
//
// Not thread-safe: the store serialises every use under its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

class TExchangeStmt {
 public:
  TExchangeStmt() = default;
  TExchangeStmt(sqlite3* db, std::string_view sql);
  TExchangeStmt(TExchangeStmt&& o) noexcept;
  TExchangeStmt& operator=(TExchangeStmt&& o) noexcept;
  TExchangeStmt(const TExchangeStmt&) = delete;
  TExchangeStmt& operator=(const TExchangeStmt&) = delete;
  ~TExchangeStmt();

  // Parameters are numbered from 1; every Bind returns *this for chaining.
  TExchangeStmt& Bind(int index, int64_t value);
  TExchangeStmt& Bind(int index, int32_t value) { return Bind(index, static_cast<int64_t>(value)); }
  TExchangeStmt& Bind(int index, double value);
  TExchangeStmt& BindBlob(int index, std::string_view bytes);
  TExchangeStmt& BindText(int index, std::string_view utf8);

  // Runs to the next row: true with a row, false when done.
  bool Step();
  // Runs a statement that returns no rows (or whose rows do not matter) and resets it.
  void Run();
  // Makes the statement ready for new bindings (also after an error).
  void Reset();

  int64_t Int(int column) const;
  double Real(int column) const;
  std::string Bytes(int column) const;  // blob or text bytes
  bool IsNull(int column) const;
  int ColumnCount() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int ColumnType(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when a scope ends, whatever happened in it.
class TExchangeStmtUse {
 public:
  explicit TExchangeStmtUse(TExchangeStmt& s) : s_(s) {}
  ~TExchangeStmtUse() { s_.Reset(); }
  TExchangeStmtUse(const TExchangeStmtUse&) = delete;
  TExchangeStmtUse& operator=(const TExchangeStmtUse&) = delete;
  TExchangeStmt* operator->() { return &s_; }
  TExchangeStmt& operator*() { return s_; }

 private:
  TExchangeStmt& s_;
};

class TExchangeDb {
 public:
  // Opens (creating when missing) a database file, or ":memory:".
  explicit TExchangeDb(const std::string& path);
  ~TExchangeDb();
  TExchangeDb(const TExchangeDb&) = delete;
  TExchangeDb& operator=(const TExchangeDb&) = delete;

  // Runs SQL text without parameters (schema, pragmas, transaction control).
  void Exec(const char* sql);
  // Exec, tried again while the database is busy, up to the busy timeout:
  // for the statements that SQLite may answer "busy" at once, without
  // waiting for the other connection (taking the write lock, switching the
  // journal mode), when other processes use the same file.
  void ExecWaiting(const char* sql);
  // How long a statement waits for another connection's lock (5 s at first).
  void SetBusyTimeout(int ms);
  TExchangeStmt Prepare(std::string_view sql) { return TExchangeStmt(db_, sql); }
  int64_t LastInsertId() const;
  sqlite3* Handle() const { return db_; }

 private:
  // Runs SQL; SQLite's result code, and its message in Error when not SQLITE_OK.
  int TryExec(const char* sql, std::string& error);

  sqlite3* db_ = nullptr;
  int busyTimeoutMs_ = 5000;
};

// A transaction, rolled back unless Commit ran. A write transaction takes
// the write lock at once (BEGIN IMMEDIATE), so that what it reads stays
// true until it commits, whoever else writes to the file. A read
// transaction (BEGIN) sees one state of the file throughout: what other
// connections commit meanwhile stays out of it.
class TExchangeTransaction {
 public:
  enum TKind { Write, Read };
  explicit TExchangeTransaction(TExchangeDb& db, TKind kind = Write);
  ~TExchangeTransaction();
  TExchangeTransaction(const TExchangeTransaction&) = delete;
  TExchangeTransaction& operator=(const TExchangeTransaction&) = delete;
  void Commit();

 private:
  TExchangeDb& db_;
  bool done_ = false;
};
