// SQLite's online backup from a checked private copy into the live store.
#include "SqliteRestore.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ForkGate.h"
#include "SqliteConnection.h"
#include "SqliteHandles.h"

namespace oxilsettingsdb {
namespace {

// Plain connections: both files have passed the settings store checks, and
// VACUUM needs the attach that hardened connections refuse.
SqliteDatabase open(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(sqliteFileName(path).c_str(), &raw, flags, nullptr);
  SqliteDatabase db(raw);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db.get()) : "out of memory";
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

// The first column of the first row of `sql` as text; false on failure.
bool queryText(sqlite3* db, const char* sql, std::string& value, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const SqliteStatement statement(raw);
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const auto* text = step == SQLITE_ROW
                         ? reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0))
                         : nullptr;
  value = text != nullptr ? text : "";
  return true;
}

bool exec(sqlite3* db, const std::string& sql, std::string& error) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = sqlite3_errmsg(db);
  return false;
}

// Copies every page of `from` into `to` in one transaction of `to`, waiting
// out a busy store for up to `patience`.
bool copyPages(sqlite3* to, sqlite3* from, std::chrono::milliseconds patience, std::string& error) {
  const auto until = std::chrono::steady_clock::now() + patience;
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    error = sqlite3_errmsg(to);
    return false;
  }
  int rc;
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE && finished == SQLITE_OK) return true;
  error = rc == SQLITE_BUSY || rc == SQLITE_LOCKED
              ? "the store stayed locked by another writer; try again"
              : sqlite3_errstr(rc == SQLITE_DONE ? finished : rc);
  return false;
}

// A private temporary file, removed with its journal on destruction.
class TemporaryStore {
 public:
  TemporaryStore() {
    std::error_code ignored;
    std::string pattern =
        (std::filesystem::temp_directory_path(ignored) / "oxil-settings-restore-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
  }
  ~TemporaryStore() {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
  }
  TemporaryStore(const TemporaryStore&) = delete;
  TemporaryStore& operator=(const TemporaryStore&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The backup's content in `copy`, checked, with the page size `pageSize`
// and a rollback journal.
bool prepareCopy(sqlite3* copy, const std::string& backup, const std::string& pageSize,
                 std::string& error) {
  {
    const SqliteDatabase source = open(backup, SQLITE_OPEN_READONLY, error);
    if (!source) return false;
    if (!copyPages(copy, source.get(), std::chrono::seconds(10), error)) {
      error = "cannot read the backup: " + error;
      return false;
    }
  }
  std::string mode, size, check;
  if (!queryText(copy, "PRAGMA journal_mode = DELETE", mode, error) ||
      !queryText(copy, "PRAGMA page_size", size, error)) {
    return false;
  }
  if (size != pageSize &&
      !(exec(copy, "PRAGMA page_size = " + pageSize, error) && exec(copy, "VACUUM", error))) {
    return false;
  }
  if (!queryText(copy, "PRAGMA integrity_check", check, error)) return false;
  if (check != "ok") {
    error = "the backup is damaged (integrity check: " + check + ")";
    return false;
  }
  return true;
}

}  // namespace

bool copySqliteStore(const std::string& store, const std::string& backup, std::string& error) {
  const ForkGate::Scope gate;
  const SqliteDatabase target = open(store, SQLITE_OPEN_READWRITE, error);
  if (!target) return false;
  std::string pageSize;
  if (!queryText(target.get(), "PRAGMA page_size", pageSize, error)) return false;

  const TemporaryStore temporary;
  if (temporary.path().empty()) {
    error = "cannot create a temporary file (TMPDIR)";
    return false;
  }
  {
    const SqliteDatabase copy = open(temporary.path(), SQLITE_OPEN_READWRITE, error);
    if (!copy || !prepareCopy(copy.get(), backup, pageSize, error)) return false;
  }
  const SqliteDatabase copy = open(temporary.path(), SQLITE_OPEN_READONLY, error);
  if (!copy) return false;
  // In WAL mode this is one commit to the WAL, which readers take up as any
  // other; in rollback mode one journalled write that waits for readers to
  // finish.
  return copyPages(target.get(), copy.get(), std::chrono::seconds(10), error);
}

}  // namespace oxilsettingsdb
