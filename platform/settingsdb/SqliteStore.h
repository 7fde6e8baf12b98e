#ifndef OXIL_SETTINGSDB_SQLITESTORE_H_
#define OXIL_SETTINGSDB_SQLITESTORE_H_

// The SQLite backend of the store seam.
//
// Opens a regular file read-only (never creating it, never as a URI: a
// location "file:x.db" is the relative file of that name) and checks its
// shape before it is trusted (SqliteConnection.h). Readers wait at most
// kSqliteLockWait for a writer's lock, and every read runs confined to the
// two settings tables, within its time budget (10 s) and its memory bound
// (kSqliteReadBound), or fails.
//
// Change checks, all without a lock and without a round trip:
// - WAL mode: the WAL-index header in SQLite's own shared-memory mapping,
//   compared with the one recorded at markState(): no system call.
// - Rollback journal: the database header's change counter, one read
//   through SQLite's own file handle.
// - Any doubt: PRAGMA data_version against the value recorded at
//   markState(), the exact check.
// A reader never changes the store's journal mode; `oxil-settings init`
// creates stores in WAL mode.
//
// locationReplaced() answers from a stat of the path taken at most every
// kSqliteIdentityCheckInterval on the coarse monotonic clock (CLOCK_MONOTONIC_
// COARSE, whose step is about 4 ms), so a store renamed over, deleted or
// written over in place (`cp`, `cp -p`) is noticed by the first lookup at
// most 8 ms after the change (interval plus one clock step), at no system
// call for the lookups in between. The identity is device, inode, size,
// modification and status-change time (nanoseconds). A commit or checkpoint
// that changes the file in place is told apart by its header and the WAL
// index, which SQLite's own reads follow, and is no replacement.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"

namespace OxilSetting {

// The most a single read may load: its texts' bytes plus 64 for each row.
// A store over it is refused with kSettingDbTooLarge.
inline constexpr std::size_t kSqliteReadBound = std::size_t{1} << 30;

// How often locationReplaced() looks at the path at most.
inline constexpr std::chrono::milliseconds kSqliteIdentityCheckInterval{4};

// Opens an SQLite settings file read-only. On failure returns the code,
// leaves `out` empty and puts SQLite's or the check's reason in `error`.
int openSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                    std::string& error);

// For tests: replaces kSqliteReadBound for reads that start from now on.
void setSqliteReadBoundForTesting(std::size_t bytes);

}  // namespace OxilSetting

#endif  // OXIL_SETTINGSDB_SQLITESTORE_H_
