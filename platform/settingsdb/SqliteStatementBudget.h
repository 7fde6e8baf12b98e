#ifndef OXIL_SETTINGSDB_SQLITESTATEMENTBUDGET_H_
#define OXIL_SETTINGSDB_SQLITESTATEMENTBUDGET_H_

// What every statement of the SQLite reader runs under: a time budget, and
// a reset on every way out.

#include <sqlite3.h>

#include <chrono>

namespace oxilsettingsdb {

// How long one read statement may run before it fails.
inline constexpr auto kSqliteStatementBudget = std::chrono::seconds(10);

// Holds a statement to its time budget while it lives, and takes the
// handler off again on every way out, since the handler points at it.
class StatementBudget {
 public:
  explicit StatementBudget(sqlite3* db) : db_(db) {
    sqlite3_progress_handler(db_, 1000, stopPastDeadline, &deadline_);
  }
  ~StatementBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  StatementBudget(const StatementBudget&) = delete;
  StatementBudget& operator=(const StatementBudget&) = delete;
  bool expired() const { return std::chrono::steady_clock::now() > deadline_; }

 private:
  static int stopPastDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
  }

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + kSqliteStatementBudget;
};

// Resets a statement on every way out, so that none keeps the read open.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITESTATEMENTBUDGET_H_
