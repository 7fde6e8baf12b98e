// PostgreSQL backend of the settings store seam, for reading.
#include "PgStore.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "PgConnection.h"
#include "PgCriteria.h"
#include "PgPlanCheck.h"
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

// Whether the store's version trigger is ours with its notices, on both
// tables: a store made before the notices (or by other means) sends none,
// and its readers must ask the version row instead.
constexpr char kNoticesSent[] =
    "SELECT count(DISTINCT t.tgrelid) FROM pg_catalog.pg_trigger t "
    "JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid "
    "WHERE t.tgrelid IN (to_regclass('tbl_setting_group'), to_regclass('tbl_setting_para')) "
    "AND t.tgenabled <> 'D' AND p.proname = 'tbl_setting_bump_version' "
    "AND p.prosrc LIKE '%pg_notify(''tbl_setting_changed''%'";

enum class CheckKind { kNotices, kVersionQuery, kVersionPoll, kNone };

using Clock = std::chrono::steady_clock;

class PgStore final : public SettingsStore {
 public:
  explicit PgStore(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~PgStore() override { endRead(); }

  // Reading the tables also tells a database without them, or a role that
  // may not read them. The version row is optional.
  int checkSchema(std::string& error) {
    int code = probeTables(error);
    if (code != kSettingDbOk) return code;
    const Result version = conn_->exec("SELECT version FROM tbl_setting_version WHERE id = 1");
    hasVersion_ = Connection::succeeded(version, PGRES_TUPLES_OK) && PQntuples(version.get()) == 1;
    if (!hasVersion_ && (conn_->broken() || (!Connection::succeeded(version, PGRES_TUPLES_OK) &&
                                             pg::isStoreFailure(Connection::sqlState(version))))) {
      error = conn_->errorOf(version);
      return kSettingDbQueryFailed;
    }
    return kSettingDbOk;
  }

  // Chooses the change check; at open, outside any read.
  int chooseChangeCheck(bool strict, std::string& error) {
    if (!hasVersion_) {
      kind_ = CheckKind::kNone;
    } else if (conn_->inHotStandby()) {
      kind_ = CheckKind::kVersionPoll;
    } else if (strict) {
      kind_ = CheckKind::kVersionQuery;
    } else {
      const Result sent = conn_->exec(kNoticesSent);
      kind_ = CheckKind::kVersionQuery;
      if (Connection::succeeded(sent, PGRES_TUPLES_OK) && PQntuples(sent.get()) == 1 &&
          std::string(PQgetvalue(sent.get(), 0, 0)) == "2") {
        const std::string listen = std::string("LISTEN ") + kPgChangeChannel;
        if (Connection::succeeded(conn_->exec(listen.c_str()), PGRES_COMMAND_OK)) {
          kind_ = CheckKind::kNotices;
        }
      }
    }
    if (conn_->broken()) {
      error = conn_->errorOf(nullptr);
      return kSettingDbQueryFailed;
    }
    return kSettingDbOk;
  }

  int markState() override {
    marked_ = false;
    if (kind_ == CheckKind::kNone) {
      marked_ = true;
      return kSettingDbOk;
    }
    // Notices of commits before the version read below are answered by it.
    if (conn_->takeNotices() < 0) return kSettingDbQueryFailed;
    const int code = changeToken(markedToken_);
    if (code != kSettingDbOk) return code;
    marked_ = true;
    doubt_ = false;
    lastPoll_ = Clock::now();
    return kSettingDbOk;
  }

  int changedSinceMark(bool& changed) override {
    if (!marked_ || kind_ == CheckKind::kNone) {
      changed = true;
      return kSettingDbOk;
    }
    // One receive: it also finds a connection the server has closed.
    const int notices = conn_->takeNotices();
    if (notices < 0) return kSettingDbQueryFailed;
    if (kind_ == CheckKind::kNotices && notices == 0 && !doubt_) {
      changed = false;
      return kSettingDbOk;
    }
    if (kind_ == CheckKind::kVersionPoll &&
        Clock::now() - lastPoll_ < std::chrono::milliseconds(kStandbyPollMilliseconds)) {
      changed = false;
      return kSettingDbOk;
    }
    // Notices that come in while the version is read may be of later
    // commits: they stay for the next check.
    std::uint64_t token = 0;
    doubt_ = true;
    const int code = changeToken(token);
    if (code != kSettingDbOk) return code;
    doubt_ = false;
    lastPoll_ = Clock::now();
    changed = token != markedToken_;
    return kSettingDbOk;
  }

  const char* changeCheckKind() const override {
    switch (kind_) {
      case CheckKind::kNotices:
        return "change notices";
      case CheckKind::kVersionQuery:
        return "version query";
      case CheckKind::kVersionPoll:
        return "version poll";
      case CheckKind::kNone:
        break;
    }
    return "none";
  }

  void abandonAfterFork() noexcept override {
    inRead_ = false;
    conn_->abandonAfterFork();
  }

  const std::string& lastError() const override { return error_; }

  int beginRead() override {
    if (inRead_) return kSettingDbQueryFailed;
    // Repeatable read: every statement until endRead() sees one snapshot.
    if (!Connection::succeeded(conn_->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
                               PGRES_COMMAND_OK)) {
      return kSettingDbQueryFailed;
    }
    inRead_ = true;
    // The snapshot is taken by the first statement: take it now.
    const int code = probeTables(error_);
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
    // Nothing tells a change: every token is new.
    if (!hasVersion_) {
      token = ++unversionedToken_;
      return kSettingDbOk;
    }
    const Result result = conn_->exec("SELECT version FROM tbl_setting_version WHERE id = 1");
    if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) {
      return kSettingDbQueryFailed;
    }
    token = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    return kSettingDbOk;
  }

 private:
  int probeTables(std::string& error) {
    for (const char* probe : {"SELECT id, name FROM tbl_setting_group LIMIT 0",
                              "SELECT id, group_id, name, value FROM tbl_setting_para LIMIT 0"}) {
      const Result result = conn_->exec(probe);
      if (Connection::succeeded(result, PGRES_TUPLES_OK)) continue;
      error = conn_->errorOf(result);
      const std::string state = Connection::sqlState(result);
      if (state == "42501") return kSettingDbCannotOpen;  // the role may not read them
      return pg::isStoreFailure(state) ? kSettingDbQueryFailed : kSettingDbNotSettingsDb;
    }
    return kSettingDbOk;
  }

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
    error_ = conn_->errorOf(result);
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
  mutable std::string error_;  // see lastError()
  pg::RelationSet allowed_;
  bool inRead_ = false;
  bool hasVersion_ = false;
  std::uint64_t unversionedToken_ = 0;
  CheckKind kind_ = CheckKind::kVersionQuery;
  bool marked_ = false;  // markState() succeeded since the last failure
  bool doubt_ = false;   // a check failed: the next asks the version row
  Clock::time_point lastPoll_;
};

}  // namespace

int openPgStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                std::string& error) {
  out.reset();
  std::unique_ptr<Connection> conn = Connection::open(location, Connection::Mode::kReadOnly, error);
  if (!conn) return kSettingDbCannotOpen;
  auto store = std::make_unique<PgStore>(std::move(conn));
  int code = store->checkSchema(error);
  if (code != kSettingDbOk) return code;
  const char* freshness = std::getenv(kFreshnessVariable);
  code = store->chooseChangeCheck(freshness != nullptr && std::strcmp(freshness, "strict") == 0,
                                  error);
  if (code != kSettingDbOk) return code;
  out = std::move(store);
  return kSettingDbOk;
}

}  // namespace OxilSetting
