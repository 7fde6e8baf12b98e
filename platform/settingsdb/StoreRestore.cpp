// The restore's checks and renewal around the copy (SqliteRestore.h).
#include "settingsdb/StoreRestore.h"

#include <memory>

#include "SqliteConnection.h"
#include "SqliteRestore.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"
#include "settingsdb/StoreLocation.h"

namespace oxilsettingsdb {
namespace {

constexpr char kPostgresRefusal[] =
    "only SQLite stores are restored here: a PostgreSQL store is restored with the server's own "
    "tools, in one transaction, and then given a new change log epoch";

bool onPostgres(const std::string& location) {
  return storeBackendOf(location) == StoreBackend::kPostgres;
}

// However each path names it (links, relative paths).
bool sameFile(const std::string& a, const std::string& b) {
  FileIdentity first;
  FileIdentity second;
  std::string ignored;
  return checkSqliteFile(sqliteFileName(a), false, first, ignored) == kSettingDbOk &&
         checkSqliteFile(sqliteFileName(b), false, second, ignored) == kSettingDbOk &&
         first.sameFile(second);
}

int stoppedAt(RestoreStep at, int code, RestoreStep& step) {
  step = at;
  return code;
}

}  // namespace

int restoreSettingsStore(const std::string& store, const std::string& backup, RestoreStep& step,
                         std::string& error) {
  error.clear();
  if (onPostgres(store) || onPostgres(backup)) {
    error = kPostgresRefusal;
    return stoppedAt(RestoreStep::kRefused, kSettingDbRefused, step);
  }
  // A store that keeps the change log keeps it, whatever release made the
  // backup; one without it gets none here, since hosts built before the log
  // refuse it (adding it is `init`'s, once every host is upgraded).
  bool keepsChangeLog = false;
  {
    // Closed again before the copy, which opens its own connections.
    std::unique_ptr<SettingsWriter> writer;
    int code = openSettingsWriter(store, false, writer, error);
    if (code != kSettingDbOk) return stoppedAt(RestoreStep::kStoreUnusable, code, step);
    std::unique_ptr<SettingsStore> reader;
    code = openSettingsStore(store, reader, error);
    if (code != kSettingDbOk) return stoppedAt(RestoreStep::kStoreUnusable, code, step);
    keepsChangeLog = reader->hasChangeLog();
  }
  if (sameFile(store, backup)) {
    error = "the backup is the store itself";
    return stoppedAt(RestoreStep::kSameFile, kSettingDbRefused, step);
  }
  // The backup is read once, into the copy; only that copy is checked, and
  // only it goes into the store.
  const SqliteBackupCopy copy;
  int code = copySqliteBackup(backup, keepsChangeLog, copy, error);
  if (code == kSettingDbCannotOpen || code == kSettingDbNotSettingsDb) {
    return stoppedAt(RestoreStep::kBackupUnusable, code, step);
  }
  if (code != kSettingDbOk) return stoppedAt(RestoreStep::kCopyFailed, kSettingDbQueryFailed, step);
  if (!writeSqliteBackupCopy(store, copy, error)) {
    return stoppedAt(RestoreStep::kCopyFailed, kSettingDbQueryFailed, step);
  }
  std::unique_ptr<SettingsWriter> writer;
  code = openSettingsWriter(store, false, writer, error);
  if (code != kSettingDbOk) return stoppedAt(RestoreStep::kRenewUnopened, code, step);
  code = writer->renewChangeLogEpoch();
  if (code != kSettingDbOk) {
    error = writer->lastError();
    return stoppedAt(RestoreStep::kRenewFailed, code, step);
  }
  return stoppedAt(RestoreStep::kDone, kSettingDbOk, step);
}

}  // namespace oxilsettingsdb
