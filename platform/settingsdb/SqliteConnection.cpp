#include "SqliteConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include "ForkGate.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {
namespace {

// The reason SQLite gives when a read-only reader finds a hot journal.
constexpr char kHotJournalReason[] =
    "an interrupted write left a journal; a writer recovers it, for example `oxil-settings set`";

std::string lowerCase(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

const char* columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text != nullptr ? text : "";
}

struct ExpectedTable {
  const char* name;
  const char* const* columns;  // lower case, in name order
  std::size_t columnCount;
};

constexpr const char* kGroupColumns[] = {"id", "name"};
constexpr const char* kEntryColumns[] = {"group_id", "id", "name", "value"};
constexpr ExpectedTable kExpectedTables[] = {
    {"tbl_setting_group", kGroupColumns, std::size(kGroupColumns)},
    {"tbl_setting_para", kEntryColumns, std::size(kEntryColumns)},
};
// The tables of the change log, on which no trigger but ours may sit either.
constexpr const char* kLogTables[] = {"tbl_setting_version", "tbl_setting_change"};
// The objects of schema.sql that are not the change log's.
constexpr const char* kFrozenObjects[] = {"tbl_setting_group", "tbl_setting_para",
                                          "tbl_setting_para_group"};

template <std::size_t N>
bool isOneOf(const std::string& name, const char* const (&names)[N]) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// An object of the change log as schema.sql makes it, as SQLite stores it.
struct LogObject {
  std::string type;
  std::string name;  // lower case
  std::string sql;
};
using LogObjects = std::vector<LogObject>;

// The change log's objects, read back from a private in-memory database that
// ran schema.sql, so that the comparison sees SQLite's own normalization of
// the text. Built once and never destroyed; null when it could not be built.
const LogObjects* ourLogObjects() {
  static const LogObjects* const kObjects = []() -> const LogObjects* {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    const SqliteDatabase db(raw);
    if (rc != SQLITE_OK || execSqlite(db.get(), settingsSchemaSql()) != SQLITE_OK) return nullptr;
    SqliteStatement stmt = prepareSqlite(
        db.get(), "SELECT type, name, sql FROM main.sqlite_schema WHERE sql IS NOT NULL");
    if (!stmt) return nullptr;
    auto* objects = new LogObjects;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      LogObject object{lowerCase(columnText(stmt.get(), 0)), lowerCase(columnText(stmt.get(), 1)),
                       columnText(stmt.get(), 2)};
      if (!isOneOf(object.name, kFrozenObjects)) objects->push_back(std::move(object));
    }
    return objects;
  }();
  return kObjects;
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
int waitForLock(void* bound, int attempt) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point deadline;
  const Clock::time_point now = Clock::now();
  if (attempt == 0) {
    deadline = now + (bound != nullptr ? *static_cast<const std::chrono::milliseconds*>(bound)
                                       : kSqliteLockWait);
  }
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
  // SQLite calls this between lock attempts, holding none of its mutexes.
  const ForkGate::LockWait forksMayPass;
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

void setSqliteLockWait(sqlite3* db, const std::chrono::milliseconds* wait) {
  sqlite3_busy_handler(db, waitForLock, const_cast<std::chrono::milliseconds*>(wait));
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

bool isSqliteSettingsTable(const std::string& name) {
  return name == kExpectedTables[0].name || name == kExpectedTables[1].name ||
         isOneOf(name, kLogTables);
}

int checkSqliteSettingsSchema(sqlite3* db, std::string& error) {
  bool hasChangeLog = false;
  return checkSqliteSettingsSchema(db, error, hasChangeLog);
}

int checkSqliteSettingsSchema(sqlite3* db, std::string& error, bool& hasChangeLog) {
  hasChangeLog = false;
  const LogObjects* const ours = ourLogObjects();
  if (ours == nullptr) {
    error = "out of memory";
    return kSettingDbQueryFailed;
  }
  bool found[2] = {false, false};
  std::size_t logObjectsFound = 0;
  {
    SqliteStatement schema =
        prepareSqlite(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema");
    if (!schema) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    int rc;
    while ((rc = sqlite3_step(schema.get())) == SQLITE_ROW) {
      const std::string type = lowerCase(columnText(schema.get(), 0));
      const std::string name = lowerCase(columnText(schema.get(), 1));
      const std::string table = lowerCase(columnText(schema.get(), 2));
      const char* const sql = columnText(schema.get(), 3);
      const LogObject* own = nullptr;
      for (const LogObject& object : *ours) {
        if (object.name == name) own = &object;
      }
      if (own != nullptr) {
        // Exactly as schema.sql makes it, or a lookalike that is trusted by
        // nobody: a trigger that writes elsewhere, a log that lies.
        if (own->type != type || own->sql != sql) {
          error = "not a settings store: " + type + " " + name +
                  " is not the settings store's own change log";
          return kSettingDbNotSettingsDb;
        }
        ++logObjectsFound;
        continue;
      }
      if (type == "trigger" && (isOneOf(table, kLogTables) || table == kExpectedTables[0].name ||
                                table == kExpectedTables[1].name)) {
        error = "not a settings store: trigger " + name + " on " + table +
                " is not the settings store's own";
        return kSettingDbNotSettingsDb;
      }
      for (int i = 0; i < 2; ++i) {
        if (name != kExpectedTables[i].name) continue;
        if (type != "table" || lowerCase(sql).compare(0, 14, "create virtual") == 0) {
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
    const ExpectedTable& expected = kExpectedTables[i];
    if (!found[i]) {
      error = std::string("not a settings store: it has no table ") + expected.name;
      return kSettingDbNotSettingsDb;
    }
    SqliteStatement info =
        prepareSqlite(db, std::string("PRAGMA main.table_xinfo(") + expected.name + ")");
    if (!info) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    std::set<std::string> columns;
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
      // table_xinfo: cid, name, type, notnull, dflt_value, pk, hidden.
      const std::string column = lowerCase(columnText(info.get(), 1));
      if (sqlite3_column_int(info.get(), 6) != 0) {
        error = std::string("not a settings store: column ") + column + " of " + expected.name +
                " is generated or hidden";
        return kSettingDbNotSettingsDb;
      }
      columns.insert(column);
    }
    if (rc != SQLITE_DONE) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    if (!std::equal(columns.begin(), columns.end(), expected.columns,
                    expected.columns + expected.columnCount)) {
      std::string names;
      for (std::size_t c = 0; c < expected.columnCount; ++c) {
        names += (names.empty() ? "" : ", ") + std::string(expected.columns[c]);
      }
      error = std::string("not a settings store: ") + expected.name +
              " does not have exactly the columns " + names;
      return kSettingDbNotSettingsDb;
    }
  }
  hasChangeLog = logObjectsFound == ours->size();
  error.clear();
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
