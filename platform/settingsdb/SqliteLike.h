#ifndef OXIL_SETTINGSDB_SQLITELIKE_H_
#define OXIL_SETTINGSDB_SQLITELIKE_H_

// Replaces like() on the store's reading connections: text LIKE pattern (no
// ESCAPE), case-sensitive, with the results of SQLite's own LIKE, but with
// the pattern made ready once per statement instead of parsed on every row.

#include <sqlite3.h>

namespace oxilsettingsdb {

// Makes LIKE case-sensitive on `db` and installs the replacement. Returns an
// SQLite result code.
int installSqliteLike(sqlite3* db);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITELIKE_H_
