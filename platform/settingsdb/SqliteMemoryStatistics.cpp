// SQLite's memory statistics, off for the process.
//
// With them on (SQLite's default), every allocation SQLite makes takes one
// process-wide mutex to count itself. A listing opens its own connection,
// which reads and checks the store's schema: hundreds of allocations, so
// two threads that list at once took turns at that mutex for most of the
// call. Nothing of the settings libraries reads the counts
// (sqlite3_memory_used() and the heap limits are what need them), so they
// are turned off when this library loads. SQLite takes the setting only
// before its first use in the process: a host that called SQLite before
// loading us keeps its statistics, and one that wants them back sets
// SQLITE_CONFIG_MEMSTATUS again before its first SQLite call.
#include <sqlite3.h>

namespace oxilsettingsdb {
namespace {

__attribute__((constructor)) void turnSqliteMemoryStatisticsOff() {
  // SQLITE_MISUSE when SQLite is in use already: then it stays as it is.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace
}  // namespace oxilsettingsdb
