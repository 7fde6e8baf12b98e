// PostgreSQL backend of the settings writer seam.
#include "PgWriter.h"

#include <set>
#include <vector>

#include "PgConnection.h"
#include "RepeatedGroup.h"
#include "settingsdb/PgSchemaSql.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::Result;

// Ids are the next after the largest, as SQLite gives its row ids, so that
// the same writes give the same ids (and the same listings) on both. The
// tables are named with ONLY, as the readers name them: the writer sees and
// touches the rows they read, never those of a table that inherits.
constexpr char kFindGroup[] = "SELECT id FROM ONLY tbl_setting_group WHERE name = $1";
constexpr char kAddGroup[] =
    "INSERT INTO tbl_setting_group(id, name) "
    "SELECT coalesce(max(id), 0) + 1, $1 FROM ONLY tbl_setting_group RETURNING id";
constexpr char kClearEntries[] = "DELETE FROM ONLY tbl_setting_para WHERE group_id = $1::bigint";
constexpr char kAddEntry[] =
    "INSERT INTO tbl_setting_para(id, group_id, name, value) "
    "SELECT coalesce(max(id), 0) + 1, $1::bigint, $2, $3 FROM ONLY tbl_setting_para";
constexpr char kLastEntry[] =
    "SELECT id FROM ONLY tbl_setting_para WHERE group_id = $1::bigint AND name = $2 "
    "ORDER BY id DESC LIMIT 1";
constexpr char kUpdateEntry[] = "UPDATE ONLY tbl_setting_para SET value = $1 WHERE id = $2::bigint";

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

class PgWriter final : public SettingsWriter {
 public:
  explicit PgWriter(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  // One transaction (one simple query): a store of a newer release is
  // refused by the schema itself, and nothing is changed then.
  int createSchema() override {
    const Result result = conn_->exec(pgSettingsSchemaSql());
    if (!Connection::succeeded(result, PGRES_COMMAND_OK)) return failed(result);
    error_.clear();
    return kSettingDbOk;
  }

  // The to_reg functions give NULL for a missing object instead of an error, so the query answers
  // "t" or "f" on a store of either kind. On "f" the call succeeds and changes nothing.
  int renewChangeLogEpoch() override {
    // A store without the log has no epoch to renew.
    const Result kept = conn_->exec(
        "SELECT to_regprocedure('tbl_setting_renew_epoch()') IS NOT NULL "
        "AND to_regclass('tbl_setting_change') IS NOT NULL");
    if (!Connection::succeeded(kept, PGRES_TUPLES_OK) || PQntuples(kept.get()) != 1) {
      return failed(kept);
    }
    if (std::string(PQgetvalue(kept.get(), 0, 0)) == "t") {
      const Result result = conn_->exec("SELECT tbl_setting_renew_epoch()");
      if (!Connection::succeeded(result, PGRES_TUPLES_OK)) return failed(result);
    }
    error_.clear();
    return kSettingDbOk;
  }

  int foreignTables(std::vector<std::string>& names) override {
    names.clear();
    error_ = "a PostgreSQL store's other tables are not listed: its database is made for the store";
    return kSettingDbRefused;
  }

  int checkSchema() {
    for (const char* probe :
         {"SELECT id, name FROM ONLY tbl_setting_group LIMIT 0",
          "SELECT id, group_id, name, value FROM ONLY tbl_setting_para LIMIT 0"}) {
      const Result result = conn_->exec(probe);
      if (Connection::succeeded(result, PGRES_TUPLES_OK)) continue;
      const std::string state = Connection::sqlState(result);
      if (state == "42P01" || state == "42703") {
        error_ = "not a settings store (" + conn_->errorOf(result) + ")";
        return kSettingDbNotSettingsDb;
      }
      error_ = conn_->errorOf(result);
      return state == "42501" ? kSettingDbCannotOpen : kSettingDbQueryFailed;
    }
    // The version row and its trigger are optional (a store made by other
    // means has neither: its readers reload at every lookup), and writers
    // need no right on them (the trigger has its owner's rights).
    return kSettingDbOk;
  }

  // Replaces the entries of the groups named in the list, in one transaction, and leaves other
  // groups alone. A group holding x and y that is given with x only ends with x; one given without
  // entries stays as an empty group with its id.
  int replaceGroups(const std::list<SimGroup>& groups) override {
    if (repeatsGroupPath(groups, error_)) return kSettingDbRefused;
    // The whole list is checked before the transaction starts, so a NUL in the last group costs no
    // lock and no rollback.
    for (const SimGroup& group : groups) {
      bool nul = hasNul(group.groupPath);
      for (const SimPara& entry : group.params)
        nul = nul || hasNul(entry.name) || hasNul(entry.value);
      if (nul) return refusedNul(group.groupPath);
    }
    Transaction transaction(*this);
    if (!transaction.begun()) return failed(transaction.failure());
    for (const SimGroup& group : groups) {
      std::string id;
      bool existed = false;
      if (!findOrAddGroup(group.groupPath, id, existed)) return failed(last_);
      if (existed && !run(kClearEntries, {id}, PGRES_COMMAND_OK)) return failed(last_);
      for (const SimPara& entry : group.params) {
        if (!run(kAddEntry, {id, entry.name, entry.value}, PGRES_COMMAND_OK)) return failed(last_);
      }
    }
    if (!transaction.commit()) return failed(transaction.failure());
    error_.clear();
    return kSettingDbOk;
  }

  // Adds the group if it is missing, then updates the last entry of that name or appends a new
  // one. Earlier entries with the same name keep their values.
  int setEntry(const std::string& path, const std::string& name,
               const std::string& value) override {
    if (hasNul(path) || hasNul(name) || hasNul(value)) return refusedNul(path);
    Transaction transaction(*this);
    if (!transaction.begun()) return failed(transaction.failure());
    std::string id;
    bool existed = false;
    if (!findOrAddGroup(path, id, existed)) return failed(last_);
    if (!run(kLastEntry, {id, name}, PGRES_TUPLES_OK)) return failed(last_);
    if (PQntuples(last_.get()) == 1) {
      // Copied out because run() replaces last_, which owns the text that PQgetvalue points to.
      const std::string entry = PQgetvalue(last_.get(), 0, 0);
      if (!run(kUpdateEntry, {value, entry}, PGRES_COMMAND_OK)) return failed(last_);
    } else if (!run(kAddEntry, {id, name, value}, PGRES_COMMAND_OK)) {
      return failed(last_);
    }
    if (!transaction.commit()) return failed(transaction.failure());
    error_.clear();
    return kSettingDbOk;
  }

  std::string lastError() const override { return error_; }
  void endOpening() { conn_->endOpening(); }

 private:
  // Rolls back unless commit() succeeded. The lock makes writers take turns,
  // as SQLite's write lock does, so that the next ids cannot collide; readers
  // are not held up.
  class Transaction {
   public:
    // The lock mode conflicts with itself and with the lock that a plain INSERT, UPDATE or DELETE
    // takes, so programs that do not use this class wait too. The result of the ROLLBACK is
    // dropped, so that failure() still gives the reason of the failed BEGIN or LOCK.
    explicit Transaction(PgWriter& writer) : writer_(writer) {
      result_ = writer_.conn_->exec(
          "BEGIN; LOCK TABLE tbl_setting_group, tbl_setting_para IN SHARE ROW EXCLUSIVE MODE");
      begun_ = Connection::succeeded(result_, PGRES_COMMAND_OK);
      // A failed LOCK leaves the transaction open but aborted.
      if (!begun_) writer_.conn_->exec("ROLLBACK");
    }
    ~Transaction() {
      if (begun_ && !committed_) writer_.conn_->exec("ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool begun() const { return begun_; }
    bool commit() {
      result_ = writer_.conn_->exec("COMMIT");
      committed_ = true;  // a failed COMMIT has ended the transaction too
      return Connection::succeeded(result_, PGRES_COMMAND_OK);
    }
    const Result& failure() const { return result_; }

   private:
    PgWriter& writer_;
    Result result_;
    bool begun_ = false;
    bool committed_ = false;
  };

  // The result stays in last_ until the next run(). A statement that returns rows, an INSERT with
  // RETURNING included, must be given PGRES_TUPLES_OK; others end with PGRES_COMMAND_OK.
  bool run(const char* sql, const std::vector<std::string>& params, ExecStatusType wanted) {
    last_ = conn_->execParams(sql, params);
    return Connection::succeeded(last_, wanted);
  }

  // Must run inside a Transaction: the lock keeps another writer from adding the same path between
  // the search and the insert. On false, last_ holds the failure for the caller to report.
  bool findOrAddGroup(const std::string& path, std::string& id, bool& existed) {
    if (!run(kFindGroup, {path}, PGRES_TUPLES_OK)) return false;
    existed = PQntuples(last_.get()) == 1;
    if (!existed && !run(kAddGroup, {path}, PGRES_TUPLES_OK)) return false;
    id = PQgetvalue(last_.get(), 0, 0);
    return true;
  }

  int refusedNul(const std::string& path) {
    error_ = "group " + path + " holds a NUL byte, which PostgreSQL cannot store";
    return kSettingDbRefused;
  }

  // Records the reason; called before the transaction's rollback.
  int failed(const Result& result) {
    error_ = conn_->errorOf(result);
    // 55P03 is PostgreSQL's code for a lock that could not be obtained.
    if (Connection::sqlState(result) == "55P03") error_ += " (another program is writing it)";
    return kSettingDbQueryFailed;
  }

  std::unique_ptr<Connection> conn_;
  Result last_;
  std::string error_;
};

}  // namespace

const char* pgSettingsSchemaSql() { return kPgSchemaSql; }

// `out` is emptied first and set only at the end, so a failure leaves it empty. With `create` the
// table check is skipped, as it would refuse a database that has no tables yet.
int openPgWriter(const std::string& location, bool create, std::unique_ptr<SettingsWriter>& out,
                 std::string& error) {
  out.reset();
  std::unique_ptr<Connection> conn =
      Connection::open(location, Connection::Mode::kReadWrite, error);
  if (!conn) return kSettingDbCannotOpen;
  auto writer = std::make_unique<PgWriter>(std::move(conn));
  if (!create) {
    const int code = writer->checkSchema();
    if (code != kSettingDbOk) {
      // Copied now, since the writer and its message are destroyed on return.
      error = writer->lastError();
      return code;
    }
  }
  writer->endOpening();
  out = std::move(writer);
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
