#ifndef OXIL_SETTINGSDB_SQLITECONNECTION_H_
#define OXIL_SETTINGSDB_SQLITECONNECTION_H_

// What the SQLite reader and writer share: how a location becomes a file
// name, which files may be opened, how a connection is opened and hardened,
// how long it waits for a lock, how a store's shape is checked and how
// SQLite's errors become settings codes. One error shape throughout: a
// SettingDbCode, with the reason in words beside it.

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "SqliteHandles.h"

namespace oxilsettingsdb {

// How long a connection waits for another connection's lock before the
// statement fails, measured on the monotonic clock: signals that cut the
// sleeps short do not shorten the wait.
inline constexpr std::chrono::milliseconds kSqliteLockWait{2000};

// The longest text (a path, a name, a value, a row) that a connection
// reads or writes: SQLITE_LIMIT_LENGTH.
inline constexpr int kSqliteMaxValueBytes = 64 << 20;

// The columns every read selects, in this order: group id, group path,
// entry name, entry value.
inline constexpr char kSqliteSelectColumns[] =
    "tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value";

// The file name SQLite is given for a location: never a URI, so a location
// that starts with "file:" is the relative file of that name.
std::string sqliteFileName(const std::string& location);

// Which file a path names, and its state: the same path may come to name
// another file (renamed over, deleted and written anew), or the same file
// may be written over in place (`cp backup.db live.db`).
struct FileIdentity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};

  static FileIdentity of(const std::string& path);
  bool sameFile(const FileIdentity& other) const {
    return known && other.known && device == other.device && inode == other.inode;
  }
  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// Checks, without opening it for reading (no descriptor whose close could
// drop this process's SQLite locks on it), that `path` is a regular file,
// so that a FIFO or a device never blocks the open; with `mayBeMissing`, a
// missing file passes too. Fills `identity` from the same look.
int checkSqliteFile(const std::string& path, bool mayBeMissing, FileIdentity& identity,
                    std::string& error);

// Opens `path` with `flags` (no URI, no mutex) and hardens the connection:
// extended codes, the monotonic lock wait, no attached databases, no
// extensions, defensive and untrusted schema, values up to
// kSqliteMaxValueBytes, no memory mapping of the file.
int openSqliteConnection(const std::string& path, int flags, SqliteDatabase& out,
                         std::string& error);

// Makes the connection wait at most `*wait` for a lock from now on (read at
// each wait, so the caller may change it in place; it must outlive the
// connection's use of it); null restores kSqliteLockWait.
void setSqliteLockWait(sqlite3* db, const std::chrono::milliseconds* wait);

SqliteStatement prepareSqlite(sqlite3* db, const std::string& sql);
int execSqlite(sqlite3* db, const char* sql);

// The settings code for the connection's last error, and its reason. An
// error that is neither about access, nor a lock, I/O, memory or size
// gives `otherwise`.
int sqliteFailure(sqlite3* db, int otherwise, std::string& error);

// The change log's schema version that this build makes (schema.sql). It
// reads every version from 1 up to it, and refuses a store of a later one.
inline constexpr int kSqliteChangeLogVersion = 2;

// What a store holds of the change log.
struct SqliteChangeLogShape {
  bool present = false;   // some object of the change log is there
  bool complete = false;  // every object of `version` is there: the log works
  int version = 0;        // its change-log schema version; 0 when none is there
};

// Whether the connection's database is a settings store that may be
// trusted: both tables ordinary tables with exactly the expected columns
// (no view, virtual table, generated or hidden column), and no trigger on
// them or on the change log's tables but the change log's own. Every object
// of the change log that is there must be exactly as the store's change-log
// version made it (its stored SQL compared); a store of a later version than
// this build's is refused, saying so. `log` says what of the log is there.
// Reads the schema and tbl_setting_schema, so this is also the first read of
// the file. Callable on any open connection: the restore vets a backup with
// it too.
int checkSqliteSettingsSchema(sqlite3* db, std::string& error, SqliteChangeLogShape& log);
int checkSqliteSettingsSchema(sqlite3* db, std::string& error, bool& hasChangeLog);
int checkSqliteSettingsSchema(sqlite3* db, std::string& error);

// The change-log part of that check alone, on a database that may not hold
// the settings tables yet (what init finds before it creates them).
int checkSqliteChangeLog(sqlite3* db, std::string& error, SqliteChangeLogShape& log);

// Whether `name` is, exactly as written, one of the tables schema.sql makes.
bool isSqliteSettingsTable(const std::string& name);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITECONNECTION_H_
