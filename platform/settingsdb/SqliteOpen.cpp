// The SQLite reader's open, and the shape check that the open's first read
// makes and every later read repeats where the schema moved.
#include <utility>

#include "SqliteLike.h"
#include "SqliteStoreImpl.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {

SqliteStore::SqliteStore(SqliteDatabase db, std::string path, FileIdentity identity)
    : db_(std::move(db)), path_(std::move(path)), identity_(identity) {
  sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file_);
  setSqliteLockWait(db_.get(), &lockWait_);
}

SqliteStore::~SqliteStore() { endRead(); }

int SqliteStore::open(const std::string& location, StorePatience patience,
                      std::unique_ptr<SqliteStore>& out, std::string& error) {
  out.reset();
  error.clear();
  const std::string path = sqliteFileName(location);
  // Taken before the open: a file swapped in between then only costs one
  // needless reopen, never a connection that stays on a stale file.
  FileIdentity identity;
  int code = checkSqliteFile(path, /*mayBeMissing=*/false, identity, error);
  if (code != kSettingDbOk) return code;
  SqliteDatabase db;
  code = openSqliteConnection(path, SQLITE_OPEN_READONLY, db, error);
  if (code != kSettingDbOk) return code;
  if (installSqliteLike(db.get()) != SQLITE_OK) {
    return sqliteFailure(db.get(), kSettingDbCannotOpen, error);
  }
  auto store = std::make_unique<SqliteStore>(std::move(db), path, identity);
  store->setPatience(patience);
  code = store->checkAtOpen();
  if (code != kSettingDbOk) {
    error = store->lastError();
    return code;
  }
  out = std::move(store);
  return kSettingDbOk;
}

// The first read: the shape of the store, and what it looks like now.
int SqliteStore::checkAtOpen() {
  const int code = beginRead();
  if (code != kSettingDbOk) return code;
  endRead();
  return kSettingDbOk;
}

// BEGIN defers the snapshot to the first read: the schema cookie's read
// takes it, so the shape checked is the shape of what is read. The shape
// is checked again whenever the cookie moved, as SQLite itself reads its
// schema again then.
int SqliteStore::checkShape() {
  if (!schemaVersion_) schemaVersion_ = prepareSqlite(db_.get(), "PRAGMA main.schema_version");
  if (!schemaVersion_) return failure(kSettingDbNotSettingsDb);
  const int rc = sqlite3_step(schemaVersion_.get());
  const sqlite3_int64 version =
      rc == SQLITE_ROW ? sqlite3_column_int64(schemaVersion_.get(), 0) : 0;
  const int code = rc == SQLITE_ROW ? kSettingDbOk : failure(kSettingDbNotSettingsDb);
  sqlite3_reset(schemaVersion_.get());
  if (code != kSettingDbOk) return code;
  if (checkedSchemaVersion_ == version) return kSettingDbOk;
  checkedSchemaVersion_.reset();
  hasChangeLog_ = false;
  bool logged = false;
  const int shape = checkSqliteSettingsSchema(db_.get(), error_, logged);
  if (shape != kSettingDbOk) return shape;
  hasChangeLog_ = logged;
  checkedSchemaVersion_ = version;
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
