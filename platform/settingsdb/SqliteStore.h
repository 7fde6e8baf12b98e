#ifndef OXIL_SETTINGSDB_SQLITESTORE_H_
#define OXIL_SETTINGSDB_SQLITESTORE_H_

// The SQLite backend of the store seam.
//
// Opens a regular file read-only (never creating it, never as a URI: a
// location "file:x.db" is the relative file of that name) and checks its
// shape before it is trusted (SqliteConnection.h). Readers wait at most
// kSqliteLockWait for a writer's lock (kBriefStoreWaitMilliseconds under
// StorePatience::kBrief), and every read runs confined to the two settings
// tables, within its time budget (10 s) and, for the list reads, its memory
// bound (kSqliteReadBound), or fails. The loads step rows straight into the
// reader's sink, which keeps its own bound.
//
// Change log (schema.sql): versions count logged rows, one per row written
// to the two tables (and one per row a REPLACE deletes); a change set after
// `since` comes from the log rows with a greater version, in the same read
// as the header. The log keeps the last 10000 versions; older `since`,
// another epoch, a `since` ahead of the store, a NULL row after it or a
// store without the log give a full load, and StoreLoad::reason says which.
// A write that bypassed the triggers leaves the version as it was: when
// `since` is the version of this connection's last load and the file shows
// a transaction that wrote data since that load (the WAL grew, the change
// counter moved; a checkpoint does not count), the load is full too
// (kTruncated). Stores of every change-log version up to
// kSqliteChangeLogVersion are read (SqliteConnection.h).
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
// modification and status-change time (nanoseconds). A change in place is
// no replacement only when the store's own evidence accounts for it, as
// SQLite's next read follows it: with a rollback journal, the header's
// change counter, size or freelist moved; in WAL mode, where only a
// checkpoint writes the file, the checkpoint's progress in the WAL index
// moved or the WAL started anew; or, with a rollback journal, SQLite is
// writing the file in place (a long transaction's pages spilled under its
// write lock, a killed one's journal), until that writing ends. Anything
// else (a copy over the file) is a replacement.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {

// The most a single list read may load, counted as the heap the list takes:
// its nodes and the strings' buffers beyond their small-string capacity, as
// malloc rounds them. A store over it is refused with kSettingDbTooLarge.
inline constexpr std::size_t kSqliteReadBound = std::size_t{1} << 30;

// How often locationReplaced() looks at the path at most.
inline constexpr std::chrono::milliseconds kSqliteIdentityCheckInterval{4};

// Opens an SQLite settings file read-only. On failure returns the code,
// leaves `out` empty and puts SQLite's or the check's reason in `error`.
// The open's own first read already waits for a lock with `patience`. The
// connection is not fork-gated: openSettingsStore() hands it out inside the
// gate (ForkGatedStore.h).
int openSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                    std::string& error, StorePatience patience = StorePatience::kBounded);

// For tests: replaces kSqliteReadBound for reads that start from now on.
void setSqliteReadBoundForTesting(std::size_t bytes);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITESTORE_H_
