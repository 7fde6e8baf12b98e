// SQLite backend of the settings writer seam.
#include "SqliteWriter.h"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "ForkGate.h"
#include "RepeatedGroup.h"
#include "SqliteConnection.h"
#include "SqliteHandles.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {
namespace {

using Statement = SqliteStatement;
using Database = SqliteDatabase;

// Binds `text` as a value, never parsed as SQL. A text longer than the
// connection takes (kSqliteMaxValueBytes) fails here with SQLITE_TOOBIG:
// unchecked, the parameter would stay NULL and the write fail on a
// constraint that names nothing. The 64-bit size: an int would wrap for
// texts past 2 GiB, and a negative one reads up to a NUL.
bool bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
         SQLITE_OK;
}

// Why a write with a text past the limit was refused, naming the limit.
std::string tooLongReason() {
  return "a path, a name or a value is past the store's limit of " +
         std::to_string(kSqliteMaxValueBytes >> 20) + " MiB, " +
         std::to_string(kSqliteMaxValueBytes) + " bytes, for one text or one whole entry";
}

class SqliteWriter final : public SettingsWriter {
 public:
  SqliteWriter(Database db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  ~SqliteWriter() override {
    // The members are reset by hand because they would otherwise be destroyed after this scope has
    // ended, closing the connection outside the gate. The statement goes first, since it belongs
    // to the connection.
    const ForkGate::Scope gate;
    insertEntry_.reset();
    db_.reset();
  }

  int createSchema() override {
    const ForkGate::Scope gate;
    // A store made here starts in WAL mode, where readers never wait for a
    // writer; an existing store keeps the mode it has.
    Statement pages = prepare("PRAGMA page_count");
    if (!pages || sqlite3_step(pages.get()) != SQLITE_ROW) return failed();
    const bool empty = sqlite3_column_int64(pages.get(), 0) == 0;
    pages.reset();
    if (empty) {
      Statement wal = prepare("PRAGMA journal_mode = WAL");
      if (!wal || sqlite3_step(wal.get()) != SQLITE_ROW) return failed();
    }
    // One transaction: the change log comes whole or not at all, and a
    // store refused by the check below is left as it was.
    Transaction transaction(*this);
    if (!transaction.begun()) return failed();
    // What the log was before: a lookalike or a newer release's is refused
    // before anything is written.
    SqliteChangeLogShape before;
    int code = checkSqliteChangeLog(db_.get(), error_, before);
    if (code != kSettingDbOk) return code;
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), settingsSchemaSql(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) {
      const int failure = sqliteFailure(db_.get(), kSettingDbQueryFailed, error_);
      if (!text.empty()) error_ = text;
      return failure;
    }
    // Tables that were there already must have the settings store's shape.
    SqliteChangeLogShape after;
    code = checkSqliteSettingsSchema(db_.get(), error_, after);
    if (code != kSettingDbOk) return code;
    if (!after.complete || after.version != kSqliteChangeLogVersion) {
      error_ = "the change log could not be made whole";
      return kSettingDbQueryFailed;
    }
    // A log object added, put back or upgraded: writes made meanwhile may
    // have gone unlogged, so readers must take anything as changed. A log
    // made just now has its creation row for that.
    if (before.present && (!before.complete || before.version != after.version) &&
        !logEverythingChanged()) {
      return failed();
    }
    if (!transaction.commit()) return failed();
    return kSettingDbOk;
  }

  // Gives the change log a new random epoch. Where the check passes but finds no log, the call
  // returns kSettingDbOk and the transaction rolls back without having changed anything.
  int renewChangeLogEpoch() override {
    const ForkGate::Scope gate;
    Transaction transaction(*this);
    if (!transaction.begun()) return failed();
    bool logged = false;
    const int code = checkSqliteSettingsSchema(db_.get(), error_, logged);
    if (code != kSettingDbOk || !logged) return code;
    Statement current = prepare("SELECT epoch FROM tbl_setting_version WHERE id = 1");
    if (!current) return failed();
    const int rc = sqlite3_step(current.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed();
    const sqlite3_int64 old = rc == SQLITE_ROW ? sqlite3_column_int64(current.get(), 0) : 0;
    current.reset();
    // Positive and non-zero, as schema.sql makes the first one, and new.
    sqlite3_int64 epoch = 0;
    // The mask clears the sign bit, so a draw of -1 becomes INT64_MAX and a draw of INT64_MIN
    // becomes 0. Zero and the old epoch are drawn again.
    while (epoch == 0 || epoch == old) {
      sqlite3_randomness(sizeof epoch, &epoch);
      epoch &= INT64_MAX;
    }
    Statement update = prepare("UPDATE tbl_setting_version SET epoch = ?1 WHERE id = 1");
    if (!update) return failed();
    sqlite3_bind_int64(update.get(), 1, epoch);
    if (sqlite3_step(update.get()) != SQLITE_DONE) return failed();
    update.reset();
    if (!transaction.commit()) return failed();
    error_.clear();
    return kSettingDbOk;
  }

  // Reads the schema through a second, read-only connection to path_ instead of db_. The list is
  // emptied at the start and again on failure, so a caller never sees a partial result.
  int foreignTables(std::vector<std::string>& names) override {
    const ForkGate::Scope gate;
    names.clear();
    Database reader;
    const int opened = openSqliteConnection(path_, SQLITE_OPEN_READONLY, reader, error_);
    if (opened != kSettingDbOk) return opened;
    // An underscore is a wildcard in LIKE, so it is escaped: only names that really begin with
    // "sqlite_" are left out, not one such as "sqliteX".
    Statement tables =
        prepareSqlite(reader.get(),
                      "SELECT name FROM main.sqlite_schema WHERE type IN ('table', 'view') AND "
                      "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    // Starting with an error code sends a statement that could not be prepared into the failure
    // branch below, as the loop then never sets rc.
    int rc = SQLITE_ERROR;
    while (tables && (rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0));
      const std::string name = text != nullptr ? text : "";
      if (!isSqliteSettingsTable(name)) names.push_back(name);
    }
    if (rc != SQLITE_DONE) {
      // SQLite's own message is saved first and put back after sqliteFailure(), which is called
      // here for its code.
      const std::string message = sqlite3_errmsg(reader.get());
      const int code = sqliteFailure(reader.get(), kSettingDbQueryFailed, error_);
      error_ = message;
      names.clear();
      return code;
    }
    error_.clear();
    return kSettingDbOk;
  }

  // Also called by createSchema() and openSqliteWriter() while they hold a gate scope themselves,
  // so scopes must be able to nest in one thread.
  int checkSchema() {
    const ForkGate::Scope gate;
    return checkSqliteSettingsSchema(db_.get(), error_);
  }

  // A group that exists keeps its row and id; only its entries are deleted and written anew in
  // list order. Groups not in the list stay untouched. A repeated path is refused before the
  // transaction begins, since the second copy would wipe the entries of the first.
  int replaceGroups(const std::list<SimGroup>& groups) override {
    const ForkGate::Scope gate;
    if (repeatsGroupPath(groups, error_)) return kSettingDbRefused;
    Transaction transaction(*this);
    if (!transaction.begun()) return failed();
    for (const SimGroup& group : groups) {
      sqlite3_int64 id = 0;
      bool existed = false;
      if (!findOrAddGroup(group.groupPath, id, existed)) return failed();
      if (existed && !clearEntries(id)) return failed();
      for (const SimPara& entry : group.params) {
        if (!appendEntry(id, entry.name, entry.value)) return failed();
      }
    }
    if (!transaction.commit()) return failed();
    error_.clear();
    return kSettingDbOk;
  }

  int setEntry(const std::string& path, const std::string& name,
               const std::string& value) override {
    const ForkGate::Scope gate;
    Transaction transaction(*this);
    if (!transaction.begun()) return failed();
    sqlite3_int64 id = 0;
    bool existed = false;
    if (!findOrAddGroup(path, id, existed)) return failed();
    Statement last = prepare(
        "SELECT id FROM tbl_setting_para WHERE group_id = ?1 AND name = ?2 "
        "ORDER BY id DESC LIMIT 1");
    if (!last) return failed();
    sqlite3_bind_int64(last.get(), 1, id);
    if (!bindText(last.get(), 2, name)) return failed();
    const int rc = sqlite3_step(last.get());
    const sqlite3_int64 entry = rc == SQLITE_ROW ? sqlite3_column_int64(last.get(), 0) : 0;
    last.reset();
    if (rc == SQLITE_ROW) {
      Statement update = prepare("UPDATE tbl_setting_para SET value = ?1 WHERE id = ?2");
      if (!update) return failed();
      if (!bindText(update.get(), 1, value)) return failed();
      sqlite3_bind_int64(update.get(), 2, entry);
      if (sqlite3_step(update.get()) != SQLITE_DONE) return failed();
    } else if (rc != SQLITE_DONE || !appendEntry(id, name, value)) {
      return failed();
    }
    if (!transaction.commit()) return failed();
    error_.clear();
    return kSettingDbOk;
  }

  std::string lastError() const override { return error_; }

 private:
  // Rolls back unless commit() succeeded, so every early return undoes the
  // change as a whole.
  class Transaction {
   public:
    explicit Transaction(SqliteWriter& writer) : writer_(writer) {
      // IMMEDIATE takes the write lock now, so the transaction cannot fail
      // halfway for a lock that a reader upgraded first.
      begun_ = writer_.exec("BEGIN IMMEDIATE");
    }
    ~Transaction() {
      // exec() does not write to error_, so the reason recorded before an early return survives
      // this rollback. A COMMIT that failed also ends up here.
      if (begun_ && !committed_) writer_.exec("ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool begun() const { return begun_; }
    bool commit() {
      committed_ = writer_.exec("COMMIT");
      return committed_;
    }

   private:
    SqliteWriter& writer_;
    bool begun_ = false;
    bool committed_ = false;
  };

  Statement prepare(const char* sql) { return prepareSqlite(db_.get(), sql); }

  // A version of its own whose NULL row says that anything may have changed.
  bool logEverythingChanged() {
    return exec(
        "UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1; "
        "INSERT INTO tbl_setting_change(version, group_id) "
        "SELECT version, NULL FROM tbl_setting_version WHERE id = 1");
  }

  bool exec(const char* sql) { return execSqlite(db_.get(), sql) == SQLITE_OK; }

  // Records the connection's error; called before the transaction's rollback
  // can overwrite it.
  int failed() {
    const int code = sqliteFailure(db_.get(), kSettingDbQueryFailed, error_);
    // Only a text of ours can be too big here: a bind, or the entry's row.
    if (code == kSettingDbTooLarge) error_ = tooLongReason();
    return code;
  }

  bool findOrAddGroup(const std::string& path, sqlite3_int64& id, bool& existed) {
    Statement find = prepare("SELECT id FROM tbl_setting_group WHERE name = ?1");
    if (!find) return false;
    if (!bindText(find.get(), 1, path)) return false;
    const int rc = sqlite3_step(find.get());
    if (rc == SQLITE_ROW) {
      id = sqlite3_column_int64(find.get(), 0);
      existed = true;
      return true;
    }
    existed = false;
    if (rc != SQLITE_DONE) return false;
    Statement insert = prepare("INSERT INTO tbl_setting_group(name) VALUES(?1)");
    if (!insert) return false;
    if (!bindText(insert.get(), 1, path)) return false;
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return false;
    id = sqlite3_last_insert_rowid(db_.get());
    return true;
  }

  // A group without entries is no error: a DELETE that matches nothing also ends with SQLITE_DONE.
  bool clearEntries(sqlite3_int64 id) {
    Statement clear = prepare("DELETE FROM tbl_setting_para WHERE group_id = ?1");
    if (!clear) return false;
    sqlite3_bind_int64(clear.get(), 1, id);
    return sqlite3_step(clear.get()) == SQLITE_DONE;
  }

  bool appendEntry(sqlite3_int64 id, const std::string& name, const std::string& value) {
    if (!insertEntry_) {
      insertEntry_ =
          prepare("INSERT INTO tbl_setting_para(group_id, name, value) VALUES(?1, ?2, ?3)");
      if (!insertEntry_) return false;
    }
    sqlite3_stmt* stmt = insertEntry_.get();
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, id);
    const bool ok =
        bindText(stmt, 2, name) && bindText(stmt, 3, value) && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return ok;
  }

  Database db_;
  std::string path_;       // as SQLite was given it
  Statement insertEntry_;  // declared after db_: finalized before the connection closes
  std::string error_;
};

}  // namespace

// The file is checked before SQLite opens it. Without create, the tables must also have the right
// shape; with create, that check is left to createSchema(). The out pointer is set only on success
// and is empty after a failure.
int openSqliteWriter(const std::string& location, bool create, std::unique_ptr<SettingsWriter>& out,
                     std::string& error) {
  out.reset();
  error.clear();
  // Every call of the writer keeps fork() out: see ForkGate.h.
  const ForkGate::Scope gate;
  const std::string path = sqliteFileName(location);
  FileIdentity identity;
  int code = checkSqliteFile(path, /*mayBeMissing=*/create, identity, error);
  if (code != kSettingDbOk) return code;
  Database db;
  code = openSqliteConnection(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), db,
                              error);
  if (code != kSettingDbOk) return code;
  auto writer = std::make_unique<SqliteWriter>(std::move(db), path);
  if (!create) {
    code = writer->checkSchema();
    if (code != kSettingDbOk) {
      // The reason lives in the writer, which is destroyed on return, so it is copied out first.
      error = writer->lastError();
      return code;
    }
  }
  out = std::move(writer);
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
