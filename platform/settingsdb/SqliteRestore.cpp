// SQLite's online backup from the backup into a private copy, the checks
// on that copy, and the backup from it into the live store.
#include "SqliteRestore.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "ForkGate.h"
#include "SqliteChangeCheck.h"
#include "SqliteConnection.h"
#include "SqliteHandles.h"
#include "SqliteWriter.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

// How long the backup's or the store's lock is waited for.
constexpr std::chrono::seconds kLockPatience{10};

// Plain connections: the backup is only read page by page, and the copy's
// VACUUM needs the attach that hardened connections refuse. `name` is a
// file name, or a URI with `uri`.
SqliteDatabase open(const std::string& name, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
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
// out a busy file (`busy`: which one, as the reason names it) for up to
// kLockPatience. SQLite's code of the failure, with `error` set, or
// SQLITE_OK.
int copyPages(sqlite3* to, sqlite3* from, const char* busy, std::string& error) {
  const auto until = std::chrono::steady_clock::now() + kLockPatience;
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    error = sqlite3_errmsg(to);
    return sqlite3_errcode(to);
  }
  int rc;
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE && finished == SQLITE_OK) return SQLITE_OK;
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    error = std::string(busy) + " stayed locked by another writer; try again";
    return rc;
  }
  const int failed = rc == SQLITE_DONE ? finished : rc;
  error = sqlite3_errstr(failed);
  return failed;
}

// `path` as an SQLite URI with the query `query`: every byte but the
// unreserved ones and '/' percent-encoded, so that no part of the name is
// read as a parameter.
std::string fileUri(const std::string& path, const char* query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return uri + "?" + query;
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The backup, opened to be read and left as it was. A read-only connection
// to a WAL-mode file creates a -wal and a -shm beside it, which it cannot
// remove again; but a WAL-mode file without its -wal holds its whole content
// itself, and nobody writes it (a writer's -wal would be there), so it is
// opened immutable: read as the file it is, without locks or files beside
// it. Any other backup (a rollback journal, or a -wal that holds content or
// is in use) is read under SQLite's locks, which create nothing new beside
// it. Through SQLite's own handle the header read closes no descriptor of
// ours, which would drop this process's locks on the file.
SqliteDatabase openBackup(const std::string& path, std::string& error) {
  SqliteDatabase db =
      open(fileUri(path, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, error);
  if (!db) return nullptr;
  sqlite3_file* file = nullptr;
  sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  DatabaseHeaderState header;
  const bool walWithoutLog = readDatabaseHeaderState(file, header) && header.bytes[0] == 2 &&
                             header.bytes[1] == 2 && !exists(path + "-wal");
  if (walWithoutLog) return db;
  db.reset();
  return open(path, SQLITE_OPEN_READONLY, error);
}

// The code of a failed read of the backup: what the reader would say of
// the file, and plainly that a damaged one is damaged.
int backupReadFailure(int rc, std::string& error) {
  if (rc == SQLITE_READONLY_ROLLBACK) {
    error =
        "an interrupted write left a journal beside the backup: recover it by opening the "
        "backup once with sqlite3, or restore another backup";
    return kSettingDbQueryFailed;
  }
  switch (rc & 0xFF) {
    case SQLITE_NOTADB:
      error = "not a settings store: " + error;
      return kSettingDbNotSettingsDb;
    case SQLITE_CORRUPT:
      error = "the backup is damaged (" + error + ")";
      return kSettingDbQueryFailed;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      error = "cannot read the backup: " + error;
      return kSettingDbCannotOpen;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kSettingDbQueryFailed;
    default:
      error = "cannot read the backup: " + error;
      return kSettingDbQueryFailed;
  }
}

// The settings store checks on the copy, through a hardened connection as a
// reader opens a store; `hasChangeLog` as the shape check finds it.
int checkCopy(const std::string& path, bool& hasChangeLog, std::string& error) {
  SqliteDatabase db;
  int code = openSqliteConnection(path, SQLITE_OPEN_READONLY, db, error);
  if (code != kSettingDbOk) {
    error = "cannot open the backup's copy: " + error;
    return kSettingDbQueryFailed;
  }
  code = checkSqliteSettingsSchema(db.get(), error, hasChangeLog);
  if (code != kSettingDbOk) return code;
  std::string check;
  if (!queryText(db.get(), "PRAGMA integrity_check", check, error)) {
    return sqliteFailure(db.get(), kSettingDbQueryFailed, error);
  }
  if (check != "ok") {
    error = "the backup is damaged (integrity check: " + check + ")";
    return kSettingDbQueryFailed;
  }
  return kSettingDbOk;
}

// The change log added to the copy as `oxil-settings init` adds it to a
// store, so that the restored store keeps a log whatever release made the
// backup. kSettingDbQueryFailed on failure: the copy's fault, not the
// backup's.
int addChangeLog(const std::string& path, std::string& error) {
  std::unique_ptr<SettingsWriter> writer;
  std::string reason;
  if (openSqliteWriter(path, false, writer, reason) != kSettingDbOk ||
      writer->createSchema() != kSettingDbOk) {
    error = "cannot add the change log to the backup's copy: " +
            (writer ? writer->lastError() : reason);
    return kSettingDbQueryFailed;
  }
  return kSettingDbOk;
}

}  // namespace

SqliteBackupCopy::SqliteBackupCopy() {
  std::error_code ignored;
  std::string pattern =
      (std::filesystem::temp_directory_path(ignored) / "oxil-settings-restore-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) {
    close(fd);
    path_ = pattern;
  }
}

SqliteBackupCopy::~SqliteBackupCopy() {
  if (path_.empty()) return;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
}

int copySqliteBackup(const std::string& backup, bool withChangeLog, const SqliteBackupCopy& copy,
                     std::string& error) {
  const ForkGate::Scope gate;
  error.clear();
  const std::string path = sqliteFileName(backup);
  FileIdentity identity;
  int code = checkSqliteFile(path, /*mayBeMissing=*/false, identity, error);
  if (code != kSettingDbOk) return code;
  if (copy.path().empty()) {
    error = "cannot create a temporary file (TMPDIR)";
    return kSettingDbQueryFailed;
  }
  {
    const SqliteDatabase target = open(copy.path(), SQLITE_OPEN_READWRITE, error);
    if (!target) return kSettingDbQueryFailed;
    const SqliteDatabase source = openBackup(path, error);
    if (!source) return kSettingDbCannotOpen;
    // From here on the backup's path is read no more.
    const int rc = copyPages(target.get(), source.get(), "the backup", error);
    if (rc != SQLITE_OK) return backupReadFailure(rc, error);
    // A rollback journal, so that the pages written into the store carry
    // no WAL mark of their own (the store keeps its journal mode).
    std::string mode;
    if (!queryText(target.get(), "PRAGMA journal_mode = DELETE", mode, error)) {
      return sqliteFailure(target.get(), kSettingDbNotSettingsDb, error);
    }
  }
  bool hasChangeLog = false;
  code = checkCopy(copy.path(), hasChangeLog, error);
  if (code != kSettingDbOk || hasChangeLog || !withChangeLog) return code;
  code = addChangeLog(copy.path(), error);
  if (code != kSettingDbOk) return code;
  // What the writer made is checked as the backup was.
  code = checkCopy(copy.path(), hasChangeLog, error);
  if (code == kSettingDbOk && !hasChangeLog) {
    error = "the change log could not be added to the backup's copy";
    return kSettingDbQueryFailed;
  }
  return code;
}

bool writeSqliteBackupCopy(const std::string& store, const SqliteBackupCopy& copy,
                           std::string& error) {
  const ForkGate::Scope gate;
  const SqliteDatabase target = open(sqliteFileName(store), SQLITE_OPEN_READWRITE, error);
  if (!target) return false;
  std::string pageSize;
  if (!queryText(target.get(), "PRAGMA page_size", pageSize, error)) return false;
  {
    // The copy's own page size changes only with a VACUUM, of content
    // already checked, on the private file.
    const SqliteDatabase own = open(copy.path(), SQLITE_OPEN_READWRITE, error);
    if (!own) return false;
    std::string size;
    if (!queryText(own.get(), "PRAGMA page_size", size, error)) return false;
    if (size != pageSize && !(exec(own.get(), "PRAGMA page_size = " + pageSize, error) &&
                              exec(own.get(), "VACUUM", error))) {
      return false;
    }
  }
  const SqliteDatabase source = open(copy.path(), SQLITE_OPEN_READONLY, error);
  if (!source) return false;
  // In WAL mode this is one commit to the WAL, which readers take up as any
  // other; in rollback mode one journalled write that waits for readers to
  // finish.
  return copyPages(target.get(), source.get(), "the store", error) == SQLITE_OK;
}

}  // namespace oxilsettingsdb
