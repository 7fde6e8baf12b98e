// PostgreSQL backend of the settings store seam, for reading.
#include "settingsdb/PgStore.h"

#include <cstdlib>

#include "settingsdb/PgConnection.h"
#include "settingsdb/PgCriteria.h"
#include "settingsdb/PgPlanCheck.h"
#include "settingsdb/SettingDbCodes.h"

namespace OxilSetting {
namespace {

using pg::Connection;
using pg::Result;

constexpr char kJoinedSelect[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM tbl_setting_group JOIN tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
// Criteria go between the two. The line break ends a '--' comment that they
// may end in; the cast reads a number as SQLite does (non-zero is true) and
// leaves a condition as it is.
constexpr char kJoinedWhere[] = " WHERE ((";
constexpr char kJoinedOrder[] = "\n)::boolean) ORDER BY tbl_setting_group.id, tbl_setting_para.id";
// Groups without entries appear too, with a NULL entry name.
constexpr char kAllSelect[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM tbl_setting_group LEFT JOIN tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
constexpr char kAllOrder[] = " ORDER BY tbl_setting_group.id, tbl_setting_para.id";

class PgStore final : public SettingsStore {
 public:
  explicit PgStore(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~PgStore() override { endRead(); }

  // Reading the tables (and the version row) also tells a database without
  // them, or a role that may not read them.
  int checkSchema(std::string& error) {
    for (const char* probe : {"SELECT id, name FROM tbl_setting_group LIMIT 0",
                              "SELECT id, group_id, name, value FROM tbl_setting_para LIMIT 0",
                              "SELECT version FROM tbl_setting_version LIMIT 0"}) {
      const Result result = conn_->exec(probe);
      if (Connection::succeeded(result, PGRES_TUPLES_OK)) continue;
      error = conn_->errorOf(result);
      const std::string state = Connection::sqlState(result);
      if (state == "42501") return kSettingDbCannotOpen;  // the role may not read them
      return pg::isStoreFailure(state) ? kSettingDbQueryFailed : kSettingDbNotSettingsDb;
    }
    return kSettingDbOk;
  }

  int beginRead() override {
    if (inRead_) return kSettingDbQueryFailed;
    // Repeatable read: every statement until endRead() sees one snapshot.
    if (!Connection::succeeded(conn_->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
                               PGRES_COMMAND_OK)) {
      return kSettingDbQueryFailed;
    }
    inRead_ = true;
    // The snapshot is taken by the first statement: take it now.
    std::string ignored;
    const int code = checkSchema(ignored);
    if (code != kSettingDbOk) endRead();
    return code;
  }

  void endRead() override {
    if (!inRead_) return;
    conn_->exec("ROLLBACK");
    inRead_ = false;
  }

  int selectWhere(const std::string& condition, std::list<SimGroup>& out) override {
    std::string why;
    if (!pg::criteriaPassLexicalCheck(condition, why)) return kSettingDbRefused;
    // Inside the caller's read a failed statement must not abort it, so the
    // criteria run under a savepoint; outside, in a read of their own.
    CriteriaScope scope(*this);
    if (!scope.begun()) return kSettingDbQueryFailed;
    if (allowed_.empty()) {
      const int code = learnSettingsRelations();
      if (code != kSettingDbOk) return code;
    }
    const std::string sql = std::string(kJoinedSelect) + kJoinedWhere + condition + kJoinedOrder;
    const Result plan = conn_->execParams("EXPLAIN (VERBOSE, FORMAT JSON) " + sql);
    if (!Connection::succeeded(plan, PGRES_TUPLES_OK) || PQntuples(plan.get()) != 1) {
      return failureCode(plan, kSettingDbRefused);
    }
    if (!pg::planIsConfined(PQgetvalue(plan.get(), 0, 0), allowed_, why)) {
      return kSettingDbRefused;
    }
    const int code = readGroups(conn_->execParams(sql), out, kSettingDbRefused);
    if (code == kSettingDbOk) scope.keep();
    return code;
  }

  int selectAll(std::list<SimGroup>& out) override {
    return readGroups(conn_->execParams(std::string(kAllSelect) + kAllOrder), out,
                      kSettingDbQueryFailed);
  }

  int selectGroup(const std::string& path, std::list<SimGroup>& out) override {
    // A text with a NUL byte cannot be stored, so no group has that path.
    if (path.find('\0') != std::string::npos) return kSettingDbOk;
    const Result result = conn_->execParams(
        std::string(kAllSelect) + " WHERE tbl_setting_group.name = $1" + kAllOrder, {path});
    // Nor can bytes that are no text in the database's encoding.
    if (Connection::sqlState(result) == "22021") return kSettingDbOk;
    return readGroups(result, out, kSettingDbQueryFailed);
  }

  int changeToken(std::uint64_t& token) override {
    const Result result = conn_->exec("SELECT version FROM tbl_setting_version WHERE id = 1");
    if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) {
      return kSettingDbQueryFailed;
    }
    token = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    return kSettingDbOk;
  }

 private:
  // A savepoint inside the caller's read, or a read-only transaction of its
  // own; rolled back unless keep() was called (nothing to keep but the
  // transaction's state: the statements only read).
  class CriteriaScope {
   public:
    explicit CriteriaScope(PgStore& store) : store_(store), nested_(store.inRead_) {
      begun_ = Connection::succeeded(
          store_.conn_->exec(nested_ ? "SAVEPOINT yolconfig_criteria" : "BEGIN READ ONLY"),
          PGRES_COMMAND_OK);
    }
    ~CriteriaScope() {
      if (!begun_) return;
      if (!nested_) {
        store_.conn_->exec("ROLLBACK");
      } else if (kept_) {
        store_.conn_->exec("RELEASE SAVEPOINT yolconfig_criteria");
      } else {
        store_.conn_->exec("ROLLBACK TO SAVEPOINT yolconfig_criteria");
      }
    }
    CriteriaScope(const CriteriaScope&) = delete;
    CriteriaScope& operator=(const CriteriaScope&) = delete;
    bool begun() const { return begun_; }
    void keep() { kept_ = true; }

   private:
    PgStore& store_;
    const bool nested_;
    bool begun_ = false;
    bool kept_ = false;
  };

  // The relations, schema and all, that the statement reads without any
  // criteria: the only ones that criteria may read.
  int learnSettingsRelations() {
    const Result plan = conn_->execParams(std::string("EXPLAIN (VERBOSE, FORMAT JSON) ") +
                                          kJoinedSelect + kJoinedWhere + "true" + kJoinedOrder);
    if (!Connection::succeeded(plan, PGRES_TUPLES_OK) || PQntuples(plan.get()) != 1) {
      return failureCode(plan, kSettingDbQueryFailed);
    }
    pg::RelationSet relations;
    if (!pg::planRelations(PQgetvalue(plan.get(), 0, 0), relations) || relations.size() != 2) {
      return kSettingDbQueryFailed;
    }
    for (const auto& [schema, name] : relations) {
      if (name != "tbl_setting_group" && name != "tbl_setting_para") return kSettingDbQueryFailed;
    }
    allowed_ = std::move(relations);
    return kSettingDbOk;
  }

  // A failure of the store itself, or else `otherwise` (the statement's own
  // fault: for criteria, a refusal).
  int failureCode(const Result& result, int otherwise) const {
    if (conn_->broken()) return kSettingDbQueryFailed;
    return pg::isStoreFailure(Connection::sqlState(result)) ? kSettingDbQueryFailed : otherwise;
  }

  static std::string cell(const PGresult* result, int row, int column) {
    return std::string(PQgetvalue(result, row, column),
                       static_cast<std::size_t>(PQgetlength(result, row, column)));
  }

  int readGroups(const Result& result, std::list<SimGroup>& out, int otherwise) const {
    if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQnfields(result.get()) != 4) {
      return failureCode(result, otherwise);
    }
    const PGresult* rows = result.get();
    std::list<SimGroup> groups;
    for (int row = 0, count = PQntuples(rows); row < count; ++row) {
      std::string id = cell(rows, row, 0);
      if (groups.empty() || groups.back().groupId != id) {
        groups.push_back(SimGroup{std::move(id), cell(rows, row, 1), {}});
      }
      if (!PQgetisnull(rows, row, 2)) {
        groups.back().params.push_back(SimPara{cell(rows, row, 2), cell(rows, row, 3)});
      }
    }
    out.splice(out.end(), groups);
    return kSettingDbOk;
  }

  std::unique_ptr<Connection> conn_;
  pg::RelationSet allowed_;
  bool inRead_ = false;
};

}  // namespace

int openPgStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                std::string& error) {
  out.reset();
  std::unique_ptr<Connection> conn = Connection::open(location, Connection::Mode::kReadOnly, error);
  if (!conn) return kSettingDbCannotOpen;
  auto store = std::make_unique<PgStore>(std::move(conn));
  const int code = store->checkSchema(error);
  if (code != kSettingDbOk) return code;
  out = std::move(store);
  return kSettingDbOk;
}

}  // namespace OxilSetting
