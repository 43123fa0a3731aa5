/*
 * Wraps the SQLite C API in three owners. TExchangeStmt holds one prepared statement plus its
 * connection, which it uses for error text. TExchangeDb holds the connection, its busy timeout and
 * raw SQL execution. TExchangeTransaction begins on construction and rolls back on destruction
 * unless Commit succeeded. Every failure goes through Fail or TryExec and becomes an Exception
 * carrying SQLite's message.
 */
#include "exchange/ExchangeDb.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "zrbase/ZRSysUtils.h"

namespace {

// sqlite3_errmsg reports the most recent error on the connection, so this must be called right
// after the failing call.
[[noreturn]] void Fail(sqlite3* db, std::string_view what) {
  std::string msg = "SQLite: ";
  msg.append(what);
  if (db) msg.append(": ").append(sqlite3_errmsg(db));
  throw Exception(msg);
}

}  // namespace

// ------------------------------------------------------------- statements

TExchangeStmt::TExchangeStmt(sqlite3* db, std::string_view sql) : db_(db) {
  // The persistent hint suits statements that are reused many times. The SQL text itself becomes
  // the error context, so a failed prepare names the whole statement.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                         nullptr) != SQLITE_OK)
    Fail(db, sql);
}

// A moved-from statement keeps null handles; finalizing a null statement is a no-op, so destroying
// it does nothing.
TExchangeStmt::TExchangeStmt(TExchangeStmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

TExchangeStmt& TExchangeStmt::operator=(TExchangeStmt&& o) noexcept {
  if (this != &o) {
    // The statement this object already owns is finalized before the other one's is taken over.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

TExchangeStmt::~TExchangeStmt() {
  sqlite3_finalize(stmt_);
}

TExchangeStmt& TExchangeStmt::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail(db_, "bind");
  return *this;
}

TExchangeStmt& TExchangeStmt::Bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) Fail(db_, "bind");
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live for the duration of
// the call.
TExchangeStmt& TExchangeStmt::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob, not NULL, for an empty text.
  if (sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    Fail(db_, "bind");
  return *this;
}

// Bound with an explicit byte length, so the text needs no terminator; it is copied as with
// BindBlob.
TExchangeStmt& TExchangeStmt::BindText(int index, std::string_view utf8) {
  if (sqlite3_bind_text64(stmt_, index, utf8.data(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    Fail(db_, "bind");
  return *this;
}

// Any other result, such as busy or a constraint failure, throws; the statement then needs Reset
// before reuse, which TExchangeStmtUse provides.
bool TExchangeStmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, "step");
}

void TExchangeStmt::Run() {
  // The guard resets the statement and clears its bindings even when Step throws. Parameters must
  // therefore be bound before each Run and are gone after it.
  TExchangeStmtUse use(*this);
  while (Step()) {
  }
}

void TExchangeStmt::Reset() {
  if (!stmt_) return;
  // The return code of sqlite3_reset is ignored because it only repeats the last step's error.
  // Clearing the bindings sets every parameter back to NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t TExchangeStmt::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double TExchangeStmt::Real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

// A NULL column and a zero-length value both give an empty string; IsNull tells them apart.
std::string TExchangeStmt::Bytes(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

bool TExchangeStmt::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int TExchangeStmt::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

int TExchangeStmt::ColumnType(int column) const {
  return sqlite3_column_type(stmt_, column);
}

// --------------------------------------------------------------- database

TExchangeDb::TExchangeDb(const std::string& path) {
  // NOMUTEX leaves out SQLite's per-connection locking; callers serialise access themselves.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // A handle can exist even when opening fails, hence the close. A null handle means allocation
  // itself failed.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string msg = "SQLite: cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    throw Exception(msg);
  }
  // With extended codes, result codes carry sub-codes in their upper bits, which is why
  // ExecWaiting masks with 0xFF before comparing to SQLITE_BUSY.
  sqlite3_extended_result_codes(db_, 1);
  // Other processes (the farm's other members, a tool reading the file) hold
  // locks for a moment.
  SetBusyTimeout(busyTimeoutMs_);
}

TExchangeDb::~TExchangeDb() {
  sqlite3_close_v2(db_);
}

void TExchangeDb::SetBusyTimeout(int ms) {
  // Kept so that ExecWaiting can use the same limit as its own deadline.
  busyTimeoutMs_ = ms;
  sqlite3_busy_timeout(db_, ms);
}

int TExchangeDb::TryExec(const char* sql, std::string& error) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string_view head(sql);
    // The statement is cut at its first newline, ';' or '(', and capped at 40 bytes. Example:
    // "CREATE TABLE t(a)" becomes "CREATE TABLE t".
    head = head.substr(0, std::min(head.find_first_of("\n;("), size_t{40}));
    error = "SQLite: " + std::string(head) + ": " + (err ? err : sqlite3_errstr(rc));
  }
  sqlite3_free(err);
  return rc;
}

void TExchangeDb::Exec(const char* sql) {
  std::string error;
  if (TryExec(sql, error) != SQLITE_OK) throw Exception(error);
}

void TExchangeDb::ExecWaiting(const char* sql) {
  // Busy results are retried until the deadline; any other failure throws at once with the message
  // from TryExec.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs_);
  std::string error;
  // Pauses double and are capped: 1, 2, 4, 8, 16, 20, 20 ms and so on.
  for (int pause = 1;; pause = std::min(pause * 2, 20)) {
    const int rc = TryExec(sql, error);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= end) throw Exception(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

int64_t TExchangeDb::LastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

// ------------------------------------------------------------ transaction

TExchangeTransaction::TExchangeTransaction(TExchangeDb& db, TKind kind) : db_(db) {
  // A read transaction uses plain BEGIN, which takes no lock until its first read, so it does not
  // need the waiting form.
  if (kind == Write)
    db_.ExecWaiting("BEGIN IMMEDIATE");
  else
    db_.Exec("BEGIN");
}

TExchangeTransaction::~TExchangeTransaction() {
  // done_ becomes true only after COMMIT succeeds, so a throwing Commit still leads to a rollback
  // here. Errors are ignored so that the destructor never throws.
  if (done_) return;
  // A failed statement may already have ended the transaction; ignore that.
  sqlite3_exec(db_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void TExchangeTransaction::Commit() {
  db_.Exec("COMMIT");
  done_ = true;
}
