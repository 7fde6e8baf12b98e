#include "SqliteConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include "ForkGate.h"
#include "settingsdb/SchemaSql.h"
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
constexpr const char* kLogTables[] = {"tbl_setting_version", "tbl_setting_change",
                                      "tbl_setting_schema"};
// The table that says which change-log version the store's objects are.
constexpr char kSchemaTable[] = "tbl_setting_schema";
// The objects of schema.sql that are not the change log's.
constexpr const char* kFrozenObjects[] = {"tbl_setting_group", "tbl_setting_para",
                                          "tbl_setting_para_group"};
// Enough of the settings tables for a frozen change log's triggers to be
// made on them.
constexpr char kTablesForOldLogs[] =
    "CREATE TABLE tbl_setting_group(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE tbl_setting_para(id INTEGER PRIMARY KEY, group_id INTEGER, name TEXT, "
    "value TEXT);";

template <std::size_t N>
bool isOneOf(const std::string& name, const char* const (&names)[N]) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// An object of the change log, as SQLite stores it.
struct LogObject {
  std::string type;
  std::string name;  // lower case
  std::string sql;
};
using LogObjects = std::vector<LogObject>;

const LogObject* named(const LogObjects& objects, const std::string& name) {
  for (const LogObject& object : objects) {
    if (object.name == name) return &object;
  }
  return nullptr;
}

// The change log's objects of one version, read back from a private
// in-memory database that ran its SQL, so that the comparison sees SQLite's
// own normalization of the text.
LogObjects* logObjectsMadeBy(const char* sql) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  const SqliteDatabase db(raw);
  if (rc != SQLITE_OK || execSqlite(db.get(), sql) != SQLITE_OK) return nullptr;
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
}

// Each released version's objects, by version (index 0 unused). Built once
// and never destroyed; null when they could not be built.
using LogVersions = std::array<const LogObjects*, kSqliteChangeLogVersion + 1>;
const LogVersions* logVersions() {
  static const LogVersions* const kVersions = []() -> const LogVersions* {
    LogVersions versions{};
    versions[1] = logObjectsMadeBy((std::string(kTablesForOldLogs) + kChangeLogV1Sql).c_str());
    versions[kSqliteChangeLogVersion] = logObjectsMadeBy(settingsSchemaSql());
    for (std::size_t v = 1; v < versions.size(); ++v) {
      if (versions[v] == nullptr) return nullptr;
    }
    return new LogVersions(versions);
  }();
  return kVersions;
}

// Whether `name` is an object of any version's change log.
bool isLogObjectName(const LogVersions& versions, const std::string& name) {
  for (std::size_t v = 1; v < versions.size(); ++v) {
    if (named(*versions[v], name) != nullptr) return true;
  }
  return false;
}

std::string lookalike(const LogObject& found) {
  return "not a settings store: " + found.type + " " + found.name +
         " is not the settings store's own change log";
}

// The versions' objects, or null with the reason.
const LogVersions* knownLogVersions(std::string& error) {
  const LogVersions* const versions = logVersions();
  if (versions == nullptr) error = "out of memory";
  return versions;
}

// Hands each object of the schema to `object` (type, name, sql, and its
// table's name), lower-cased but for the SQL, until one gives a code other
// than kSettingDbOk.
template <typename Object>
int eachSchemaObject(sqlite3* db, std::string& error, Object object) {
  SqliteStatement schema =
      prepareSqlite(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema");
  if (!schema) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
  int rc;
  while ((rc = sqlite3_step(schema.get())) == SQLITE_ROW) {
    const int code =
        object(LogObject{lowerCase(columnText(schema.get(), 0)),
                         lowerCase(columnText(schema.get(), 1)), columnText(schema.get(), 3)},
               lowerCase(columnText(schema.get(), 2)));
    if (code != kSettingDbOk) return code;
  }
  if (rc != SQLITE_DONE) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
  return kSettingDbOk;
}

// Which version the change log found is, and whether it is whole: the
// version tbl_setting_schema names, or, without that table, version 1 when
// every object found is one of version 1's.
int judgeChangeLog(sqlite3* db, const LogVersions& versions, const LogObjects& found,
                   std::string& error, SqliteChangeLogShape& log) {
  log = SqliteChangeLogShape{};
  if (found.empty()) return kSettingDbOk;
  log.present = true;
  bool rowMissing = false;
  const LogObjects& newest = *versions[kSqliteChangeLogVersion];
  if (const LogObject* table = named(found, kSchemaTable)) {
    const LogObject* own = named(newest, kSchemaTable);
    if (own == nullptr || own->type != table->type || own->sql != table->sql) {
      error = lookalike(*table);
      return kSettingDbNotSettingsDb;
    }
    SqliteStatement row =
        prepareSqlite(db, "SELECT version FROM main.tbl_setting_schema WHERE id = 1");
    if (!row) return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    const int rc = sqlite3_step(row.get());
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_type(row.get(), 0) != SQLITE_INTEGER) {
        error = "not a settings store: tbl_setting_schema names no change-log version";
        return kSettingDbNotSettingsDb;
      }
      const sqlite3_int64 version = sqlite3_column_int64(row.get(), 0);
      if (version > kSqliteChangeLogVersion) {
        error = "made by a newer release: the store's change log is at schema version " +
                std::to_string(version) + ", and this release reads up to version " +
                std::to_string(kSqliteChangeLogVersion);
        return kSettingDbNotSettingsDb;
      }
      if (version < 2) {
        // Version 1 has no such table.
        error = "not a settings store: tbl_setting_schema names change-log version " +
                std::to_string(version) + ", which has no such table";
        return kSettingDbNotSettingsDb;
      }
      log.version = static_cast<int>(version);
    } else if (rc == SQLITE_DONE) {
      log.version = kSqliteChangeLogVersion;
      rowMissing = true;
    } else {
      return sqliteFailure(db, kSettingDbNotSettingsDb, error);
    }
  } else {
    log.version = 1;
    for (const LogObject& object : found) {
      if (named(*versions[1], object.name) == nullptr) log.version = kSqliteChangeLogVersion;
    }
  }
  const LogObjects& ours = *versions[log.version];
  for (const LogObject& object : found) {
    // Exactly as that version made it, or a lookalike that is trusted by
    // nobody: a trigger that writes elsewhere, a log that lies.
    const LogObject* own = named(ours, object.name);
    if (own == nullptr || own->type != object.type || own->sql != object.sql) {
      error = lookalike(object);
      return kSettingDbNotSettingsDb;
    }
  }
  log.complete = found.size() == ours.size() && !rowMissing;
  return kSettingDbOk;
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
  SqliteChangeLogShape log;
  return checkSqliteSettingsSchema(db, error, log);
}

int checkSqliteSettingsSchema(sqlite3* db, std::string& error, bool& hasChangeLog) {
  SqliteChangeLogShape log;
  const int code = checkSqliteSettingsSchema(db, error, log);
  hasChangeLog = log.complete;
  return code;
}

int checkSqliteChangeLog(sqlite3* db, std::string& error, SqliteChangeLogShape& log) {
  log = SqliteChangeLogShape{};
  const LogVersions* const versions = knownLogVersions(error);
  if (versions == nullptr) return kSettingDbQueryFailed;
  LogObjects found;
  const int code = eachSchemaObject(db, error, [&](LogObject object, const std::string&) {
    if (isLogObjectName(*versions, object.name)) found.push_back(std::move(object));
    return kSettingDbOk;
  });
  if (code != kSettingDbOk) return code;
  return judgeChangeLog(db, *versions, found, error, log);
}

int checkSqliteSettingsSchema(sqlite3* db, std::string& error, SqliteChangeLogShape& log) {
  log = SqliteChangeLogShape{};
  const LogVersions* const versions = knownLogVersions(error);
  if (versions == nullptr) return kSettingDbQueryFailed;
  bool found[2] = {false, false};
  LogObjects logFound;
  int code = eachSchemaObject(db, error, [&](LogObject object, const std::string& table) {
    const std::string& type = object.type;
    const std::string& name = object.name;
    const std::string& sql = object.sql;
    if (isLogObjectName(*versions, name)) {
      // Judged below, against the version the store says it has.
      logFound.push_back(std::move(object));
      return kSettingDbOk;
    }
    if (type == "trigger" && (isOneOf(table, kLogTables) || table == kExpectedTables[0].name ||
                              table == kExpectedTables[1].name)) {
      error = "not a settings store: trigger " + name + " on " + table +
              " is not the settings store's own";
      return kSettingDbNotSettingsDb;
    }
    for (int i = 0; i < 2; ++i) {
      if (name != kExpectedTables[i].name) continue;
      if (type != "table" || lowerCase(sql.c_str()).compare(0, 14, "create virtual") == 0) {
        error = "not a settings store: " + name + " is a " +
                (type == "table" ? std::string("virtual table") : type) + ", not an ordinary table";
        return kSettingDbNotSettingsDb;
      }
      found[i] = true;
    }
    return kSettingDbOk;
  });
  if (code != kSettingDbOk) return code;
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
  // The tables first: a store without them is no settings store, whatever
  // its log says.
  SqliteChangeLogShape judged;
  code = judgeChangeLog(db, *versions, logFound, error, judged);
  if (code != kSettingDbOk) return code;
  log = judged;
  error.clear();
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
