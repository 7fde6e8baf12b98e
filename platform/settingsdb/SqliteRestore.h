#ifndef OXIL_SETTINGSDB_SQLITERESTORE_H_
#define OXIL_SETTINGSDB_SQLITERESTORE_H_

// The copy at the heart of restoreSettingsStore() (settingsdb/StoreRestore.h).
// The backup is read once, into a private copy, and everything after works
// on that copy: the settings store checks, the change log it may lack, the
// store's page size. Its pages then go into the live store as one
// transaction of the store's own journal mode (SQLite's online backup), so
// every reader sees either the old content or the backup's, and the store's
// file, its -wal and its -shm stay the ones the readers hold. Whatever
// happens to the backup's path meanwhile (renamed over, written), the store
// gets only what was checked.

#include <string>

namespace oxilsettingsdb {

// A private temporary file (in TMPDIR, readable by this user only) for the
// copy, removed with its journal, -wal and -shm on destruction.
class SqliteBackupCopy {
 public:
  SqliteBackupCopy();
  ~SqliteBackupCopy();
  SqliteBackupCopy(const SqliteBackupCopy&) = delete;
  SqliteBackupCopy& operator=(const SqliteBackupCopy&) = delete;

  // Empty when no temporary file could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the SQLite file `backup` into `copy` in one read, writing nothing
// beside the backup (no -wal, no -shm), then checks the copy as a reader
// checks a store (checkSqliteSettingsSchema()) and with PRAGMA
// integrity_check. With `withChangeLog`, a copy without the change log (a
// backup made by a release before it) gets the log as `oxil-settings init`
// adds it. Returns a SettingDbCode: kSettingDbCannotOpen for a backup that
// cannot be read, kSettingDbNotSettingsDb for one that is no settings
// store, kSettingDbQueryFailed for one that is damaged or stays locked and
// for a failure of the copy itself, with the reason in `error`. Runs inside
// the fork gate (ForkGate.h).
int copySqliteBackup(const std::string& backup, bool withChangeLog, const SqliteBackupCopy& copy,
                     std::string& error);

// Writes the checked `copy` into the existing SQLite file `store`, in the
// store's page size and journal mode. Waits for the store's lock at most
// about 10 s. False with `error` (one line, without file names) on failure;
// the store is then unchanged. The caller checks that the store is a
// settings store. Runs inside the fork gate.
bool writeSqliteBackupCopy(const std::string& store, const SqliteBackupCopy& copy,
                           std::string& error);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITERESTORE_H_
