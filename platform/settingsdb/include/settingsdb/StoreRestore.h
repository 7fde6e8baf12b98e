#ifndef OXIL_SETTINGSDB_STORERESTORE_H_
#define OXIL_SETTINGSDB_STORERESTORE_H_

// A restore of an SQLite settings store from a backup that is safe while
// hosts have the store open, for the store's own tools: every reader sees
// either the old content or the backup's, never a mix, and then loads in
// full.

#include <string>

#include "settingsdb/export.h"

namespace oxilsettingsdb {

// Where a restore stopped, so that a tool can word each case its own way.
enum class RestoreStep {
  kDone,     // the store holds the backup's content and a new change log epoch
  kRefused,  // a PostgreSQL location: `error` says so
  // The backup cannot be read (kSettingDbCannotOpen) or its copy is no
  // settings store (kSettingDbNotSettingsDb): the code and reason.
  kBackupUnusable,
  kStoreUnusable,  // the store failed openSettingsWriter() without create: its code and reason
  kSameFile,       // the backup is the store's own file
  kCopyFailed,  // the copy failed, or the backup is damaged: `error` is one line without file names
  // The content is the backup's, but the change log epoch is not renewed:
  kRenewUnopened,  // the store failed openSettingsWriter() again: its code and reason
  kRenewFailed,    // SettingsWriter::renewChangeLogEpoch() failed: its code and reason
};

// Replaces the content of the SQLite settings store `store` with that of the
// settings store `backup` (an SQLite file, only read, and left as it was:
// nothing is written beside it), then renews the store's change log epoch
// (SettingsWriter::renewChangeLogEpoch()) so that every host reloads in
// full. Checks first, in this order, that neither location is PostgreSQL,
// that the store opens for writing and that they are two files. Then the
// backup is read once, into a private copy, and the settings store checks
// (shape and triggers as a reader checks them, PRAGMA integrity_check) run
// on that copy; a copy without the change log (a backup made by a release
// before it) gets one, as `oxil-settings init` adds it. Only that copy goes
// into the store, so a backup replaced or written while the restore runs
// can never bring in what was not checked. Its pages go into the live store
// as one transaction of the store's own journal mode, page size and file,
// so hosts keep the file, -wal and -shm they hold. Up to kCopyFailed the
// store is unchanged. Waits for the backup's and the store's lock at most
// about 10 s each. Returns a SettingDbCode: kSettingDbOk with kDone;
// otherwise the failed call's code, kSettingDbRefused for kRefused and
// kSameFile, or kSettingDbQueryFailed for kCopyFailed, with the reason in
// `error`.
OXIL_SETTINGSDB_API int restoreSettingsStore(const std::string& store, const std::string& backup,
                                             RestoreStep& step, std::string& error);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_STORERESTORE_H_
