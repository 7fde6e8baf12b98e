#ifndef OXIL_SETTINGSDB_SQLITERESTORE_H_
#define OXIL_SETTINGSDB_SQLITERESTORE_H_

// The copy at the heart of restoreSettingsStore() (settingsdb/StoreRestore.h):
// the backup's pages are written into the live store as one transaction of
// its own journal mode (SQLite's online backup), so every reader sees either
// the old content or the backup's, and the store's file, its -wal and its
// -shm stay the ones the readers hold.

#include <string>

namespace oxilsettingsdb {

// Copies `backup` (an SQLite file, read only) into the existing SQLite file
// `store`. The backup is first copied to a private temporary file, checked
// there (PRAGMA integrity_check) and given the store's page size and a
// rollback journal, so that the store keeps its own page size and journal
// mode. Waits for the store's lock at most about 10 s. False with `error`
// (one line, without file names) on failure; the store is then unchanged.
// The caller checks that both are settings stores and that they are two
// files. Runs inside the fork gate (ForkGate.h).
bool copySqliteStore(const std::string& store, const std::string& backup, std::string& error);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITERESTORE_H_
