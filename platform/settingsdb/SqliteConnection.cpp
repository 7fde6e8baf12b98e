#include "SqliteConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "settingsdb/SettingDbCodes.h"

namespace OxilSetting {
namespace {

// The reason SQLite gives when a read-only reader finds a hot journal.
constexpr char kHotJournalReason[] =
    "an interrupted write left a journal; a writer recovers it, for example `oxil-settings set`";

struct ExpectedTable {
  const char* name;
  std::set<std::string> columns;  // lower case
};

const ExpectedTable& groupTable() {
  static const ExpectedTable table{"tbl_setting_group", {"id", "name"}};
  return table;
}
const ExpectedTable& entryTable() {
  static const ExpectedTable table{"tbl_setting_para", {"id", "group_id", "name", "value"}};
  return table;
}

std::string lowerCase(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

const char* columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text != nullptr ? text : "";
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileIdentity identityOf(const struct stat& info) {
  FileIdentity id;
  id.known = true;
  id.device = info.st_dev;
  id.inode = info.st_ino;
  id.size = info.st_size;
  id.modified = info.st_mtim;
  id.changed = info.st_ctim;
  return id;
}

// The busy handler of every connection: waits until kSqliteLockWait has
// passed on the monotonic clock since the first call of this wait (SQLite
// calls it with attempt 0 at the start of each), sleeping in steps that a
// signal may interrupt but never shortens.
int waitForLock(void*, int attempt) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point deadline;
  const Clock::time_point now = Clock::now();
  if (attempt == 0) deadline = now + kSqliteLockWait;
  if (now >= deadline) return 0;
  const auto step = std::chrono::milliseconds(1 << std::min(attempt, 4));
  const auto until = std::min(deadline, now + step);
  timespec wake{};
  {
    // steady_clock is CLOCK_MONOTONIC on this platform.
    const auto since = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    wake.tv_sec = static_cast<time_t>(seconds.count());
    wake.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  return 1;
}

}  // namespace

std::string sqliteFileName(const std::string& location) {
  if (location.compare(0, 5, "file:") == 0) return "./" + location;
  return location;
}

FileIdentity FileIdentity::of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return {};
  return identityOf(info);
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return sameFile(other) && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

int checkSqliteFile(const std::string& path, bool mayBeMissing, FileIdentity& identity,
                    std::string& error) {
  identity = {};
  // O_PATH opens nothing: it neither blocks on a FIFO or device nor, when
  // closed, releases the fcntl locks that SQLite holds on the file through
  // its own descriptors (the kernel keeps those for real opens).
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && mayBeMissing) return kSettingDbOk;
    error = path + ": " + std::strerror(err);
    return kSettingDbCannotOpen;
  }
  struct stat info;
  const int rc = ::fstat(fd, &info);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    error = path + ": " + std::strerror(err);
    return kSettingDbCannotOpen;
  }
  if (!S_ISREG(info.st_mode)) {
    const char* kind = S_ISDIR(info.st_mode)    ? "a directory"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "a device";
    error = path + " is " + kind + ", not a regular file";
    return kSettingDbCannotOpen;
  }
  identity = identityOf(info);
  return kSettingDbOk;
}

int openSqliteConnection(const std::string& path, int flags, SqliteDatabase& out,
                         std::string& error) {
  out.reset();
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_URI: the name is a file name and nothing more.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDatabase db(raw);
  if (!db) {
    error = "out of memory";
    return kSettingDbQueryFailed;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  if (rc != SQLITE_OK) return sqliteFailure(db.get(), kSettingDbCannotOpen, error);
  sqlite3_busy_handler(db.get(), waitForLock, nullptr);
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kSqliteMaxValueBytes);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // A mapping of a file truncated under it raises SIGBUS: read with calls.
  sqlite3_int64 noMapping = 0;
  sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_MMAP_SIZE, &noMapping);
  out = std::move(db);
  return kSettingDbOk;
}

SqliteStatement prepareSqlite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
  return SqliteStatement(raw);
}

int execSqlite(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int sqliteFailure(sqlite3* db, int otherwise, std::string& error) {
  const int rc = sqlite3_extended_errcode(db);
  error = sqlite3_errmsg(db);
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      error += " (another program is writing the store)";
      return kSettingDbQueryFailed;
    case SQLITE_READONLY:
      if (rc == SQLITE_READONLY_ROLLBACK) {
        error = kHotJournalReason;
        return kSettingDbQueryFailed;
      }
      // Shared memory or a lock that this user may not create.
      error += " (check the permissions of the store's folder and files)";
      return kSettingDbCannotOpen;
    case SQLITE_CANTOPEN:
      if (const int err = sqlite3_system_errno(db)) error += std::string(": ") + std::strerror(err);
      return kSettingDbCannotOpen;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kSettingDbCannotOpen;
    case SQLITE_TOOBIG:
      error += " (a text in the store is longer than a reader accepts)";
      return kSettingDbTooLarge;
    case SQLITE_NOTADB:
      return kSettingDbNotSettingsDb;
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
      return kSettingDbQueryFailed;
    default:
      return otherwise;
  }
}

int checkSqliteSettingsSchema(sqlite3* db, std::string& error) {
  const ExpectedTable* const tables[] = {&groupTable(), &entryTable()};
  bool found[2] = {false, false};
  {
    SqliteStatement schema =
        prepareSqlite(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema");
    if (!schema) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    int rc;
    while ((rc = sqlite3_step(schema.get())) == SQLITE_ROW) {
      const std::string type = lowerCase(columnText(schema.get(), 0));
      const std::string name = lowerCase(columnText(schema.get(), 1));
      const std::string table = lowerCase(columnText(schema.get(), 2));
      const std::string sql = lowerCase(columnText(schema.get(), 3));
      for (int i = 0; i < 2; ++i) {
        if (type == "trigger" && table == tables[i]->name) {
          error = "not a settings store: trigger " + name + " on " + table +
                  " is not the settings store's own";
          return kSettingDbNotSettingsDb;
        }
        if (name != tables[i]->name) continue;
        if (type != "table" || sql.compare(0, 14, "create virtual") == 0) {
          error = "not a settings store: " + name + " is a " +
                  (type == "table" ? std::string("virtual table") : type) +
                  ", not an ordinary table";
          return kSettingDbNotSettingsDb;
        }
        found[i] = true;
      }
    }
    if (rc != SQLITE_DONE) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
  }
  for (int i = 0; i < 2; ++i) {
    if (!found[i]) {
      error = std::string("not a settings store: it has no table ") + tables[i]->name;
      return kSettingDbNotSettingsDb;
    }
    SqliteStatement info =
        prepareSqlite(db, std::string("PRAGMA main.table_xinfo(") + tables[i]->name + ")");
    if (!info) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    std::set<std::string> columns;
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
      // table_xinfo: cid, name, type, notnull, dflt_value, pk, hidden.
      const std::string column = lowerCase(columnText(info.get(), 1));
      if (sqlite3_column_int(info.get(), 6) != 0) {
        error = std::string("not a settings store: column ") + column + " of " + tables[i]->name +
                " is generated or hidden";
        return kSettingDbNotSettingsDb;
      }
      columns.insert(column);
    }
    if (rc != SQLITE_DONE) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    if (columns != tables[i]->columns) {
      std::string expected;
      for (const std::string& c : tables[i]->columns)
        expected += (expected.empty() ? "" : ", ") + c;
      error = std::string("not a settings store: ") + tables[i]->name +
              " does not have exactly the columns " + expected;
      return kSettingDbNotSettingsDb;
    }
  }
  error.clear();
  return kSettingDbOk;
}

}  // namespace OxilSetting
