#ifndef OXIL_SETTINGSDB_SQLITEHANDLES_H_
#define OXIL_SETTINGSDB_SQLITEHANDLES_H_

// Owning handles of the SQLite backend's connections and statements, so that
// every way out of a read or a write closes what it opened.

#include <sqlite3.h>

#include <memory>

namespace oxilsettingsdb {

struct SqliteStatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementCloser>;

struct SqliteDatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDatabase = std::unique_ptr<sqlite3, SqliteDatabaseCloser>;

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITEHANDLES_H_
