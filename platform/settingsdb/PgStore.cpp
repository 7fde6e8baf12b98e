// PostgreSQL backend of the settings store seam, for reading.
#include "PgStore.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "PgConnection.h"
#include "PgCriteria.h"
#include "PgPlanCheck.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::Result;

// Every read names its tables with ONLY: rows of a table that inherits
// from one of them are no settings (no trigger logs them, and the listing's
// plan check refuses them), so neither a load nor the listing reads them.
constexpr char kJoinedSelect[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM ONLY tbl_setting_group JOIN ONLY tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
// Criteria go between the two. The line break ends a '--' comment that they
// may end in; the cast reads a number as SQLite does (non-zero is true) and
// leaves a condition as it is.
constexpr char kJoinedWhere[] = " WHERE ((";
constexpr char kJoinedOrder[] = "\n)::boolean) ORDER BY tbl_setting_group.id, tbl_setting_para.id";
// Groups without entries appear too, with a NULL entry name.
constexpr char kAllSelect[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM ONLY tbl_setting_group LEFT JOIN ONLY tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
constexpr char kAllOrder[] = " ORDER BY tbl_setting_group.id, tbl_setting_para.id";

// Whether the store's version trigger is ours with its notices, on both
// tables: a store made before the notices (or by other means) sends none,
// and its readers must ask the version row instead.
constexpr char kNoticesSent[] =
    "SELECT count(DISTINCT t.tgrelid) FROM pg_catalog.pg_trigger t "
    "JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid "
    "WHERE t.tgrelid IN (to_regclass('tbl_setting_group'), to_regclass('tbl_setting_para')) "
    "AND t.tgenabled IN ('O', 'A') AND p.proname = 'tbl_setting_bump_version' "
    "AND p.prosrc LIKE '%pg_notify(''tbl_setting_changed''%'";

// Whether the store keeps the change log and this role may read it: the
// epoch, the log table, and the logging trigger for every event on both
// tables, enabled; then whether the log's version row is there (a store of
// the log's first version has none) and readable.
constexpr char kLogKept[] =
    "SELECT CASE WHEN to_regclass('tbl_setting_change') IS NOT NULL AND EXISTS ("
    "SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass('tbl_setting_version') "
    "AND attname = 'epoch' AND NOT attisdropped) "
    "THEN has_table_privilege('tbl_setting_change', 'SELECT') "
    "AND has_column_privilege('tbl_setting_version', 'epoch', 'SELECT') AND ("
    "SELECT count(*) FROM (SELECT t.tgrelid FROM pg_catalog.pg_trigger t "
    "JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid "
    "WHERE t.tgrelid IN (to_regclass('tbl_setting_group'), to_regclass('tbl_setting_para')) "
    "AND t.tgenabled IN ('O', 'A') AND (t.tgtype & 1) = 0 "
    "AND p.proname = 'tbl_setting_bump_version' AND p.prosrc LIKE '%tbl_setting_change%' "
    "GROUP BY t.tgrelid HAVING bit_or(t.tgtype & 60) = 60) s) = 2 ELSE false END, "
    "CASE WHEN to_regclass('tbl_setting_schema') IS NULL THEN 'none' "
    "WHEN has_table_privilege('tbl_setting_schema', 'SELECT') THEN 'readable' ELSE 'hidden' END";
constexpr char kSchemaVersionSql[] = "SELECT version FROM ONLY tbl_setting_schema WHERE id = 1";

// Loads are one statement each (one snapshot, no transaction around it),
// rows of four kinds in one shape: (kind, a, b, c, d).
//   0 header:  version, epoch (NULL without the log), why the whole tree
//              follows ('none' when it does not; see fullLoadReasonOf())
//   1 group:   id, -, path
//   2 entry:   id, group id, name, value
//   3 changed: group id
// Plain scans, no join and no sort: the server's cost is one pass over each
// table, and the reader sorts what it needs.
constexpr char kLoadName[] = "yolconfig_load";
constexpr char kLoadHeaderLogged[] =
    "SELECT 0, version::bigint, epoch::bigint, 'asked'::text, NULL::text "
    "FROM ONLY tbl_setting_version WHERE id = 1 UNION ALL ";
constexpr char kLoadHeaderVersion[] =
    "SELECT 0, version::bigint, NULL::bigint, 'asked'::text, NULL::text "
    "FROM ONLY tbl_setting_version WHERE id = 1 UNION ALL ";
constexpr char kLoadRows[] =
    "SELECT 1, id::bigint, NULL::bigint, name::text, NULL::text FROM ONLY tbl_setting_group "
    "UNION ALL SELECT 2, id::bigint, group_id::bigint, name::text, value::text "
    "FROM ONLY tbl_setting_para";
constexpr char kChangesName[] = "yolconfig_changes";

// The reason a load's header gives, as the seam names it.
FullLoadReason fullLoadReasonOf(std::string_view word) {
  static constexpr std::pair<std::string_view, FullLoadReason> kWords[] = {
      {"none", FullLoadReason::kNone},
      {"asked", FullLoadReason::kAsked},
      {"no log", FullLoadReason::kNoLog},
      {"created", FullLoadReason::kCreated},
      {"epoch", FullLoadReason::kOtherEpoch},
      {"ahead", FullLoadReason::kAheadOfStore},
      {"horizon", FullLoadReason::kBehindHorizon},
      {"truncated", FullLoadReason::kTruncated},
  };
  for (const auto& [text, reason] : kWords) {
    if (word == text) return reason;
  }
  return FullLoadReason::kAsked;
}

// The poll of a reader on a hot standby: the version, whether the server
// is still one, and whether it receives the primary's log.
constexpr char kStandbyPoll[] =
    "SELECT version, pg_is_in_recovery(), EXISTS (SELECT 1 FROM pg_stat_wal_receiver "
    "WHERE coalesce(status = 'streaming', true)) FROM ONLY tbl_setting_version WHERE id = 1";

enum class CheckKind { kNotices, kVersionQuery, kVersionPoll, kNone };

using Clock = std::chrono::steady_clock;

// Internal to the open's steps: the step waits for the server.
constexpr int kStepPending = std::numeric_limits<int>::min();

constexpr char kGroupProbeSql[] = "SELECT id, name FROM ONLY tbl_setting_group LIMIT 0";
constexpr char kParaProbeSql[] =
    "SELECT id, group_id, name, value FROM ONLY tbl_setting_para LIMIT 0";
constexpr char kVersionSql[] = "SELECT version FROM ONLY tbl_setting_version WHERE id = 1";

class PgStore final : public SettingsStore {
 public:
  // `connecting`: begun by Connection::start(); the connect goes on call by
  // call. Otherwise connected, and open() runs the checks.
  PgStore(std::unique_ptr<Connection> conn, bool strict, bool connecting)
      : conn_(std::move(conn)),
        strict_(strict),
        step_(connecting ? Step::kConnect : Step::kGroupProbe) {}
  ~PgStore() override { endRead(); }

  // The open's connect and checks, as far as the patience allows: ok once
  // ready; while they wait for the server kSettingDbQueryFailed (and
  // connecting() stays true); a failure for good otherwise.
  int open(std::string& error) {
    if (step_ == Step::kReady) return kSettingDbOk;
    if (openCode_ != kSettingDbOk) {
      error = openError_;
      return openCode_;
    }
    // The checks' answers do not go stale: a statement given up is read on.
    // And the steps of one call share one brief wait.
    struct Scope {
      Connection& conn;
      ~Scope() {
        conn.setResumable(false);
        conn.setBriefBy(Clock::time_point::max());
      }
    } scope{*conn_};
    conn_->setResumable(true);
    const Clock::time_point budget = Clock::now() + Connection::kBriefWait;
    conn_->setBriefBy(budget);
    int code = kSettingDbOk;
    while (step_ != Step::kReady) {
      code = openStep(error);
      if (code != kSettingDbOk) break;
      if (brief_ && step_ != Step::kReady && Clock::now() >= budget) {
        code = kStepPending;
        break;
      }
    }
    if (code == kSettingDbOk) {
      conn_->endOpening();
      return kSettingDbOk;
    }
    if (code == kStepPending) {
      error = "the connection to the server is still being made";
      return kSettingDbQueryFailed;
    }
    openCode_ = code;
    openError_ = error;
    return code;
  }

  bool connecting() const override { return step_ != Step::kReady && openCode_ == kSettingDbOk; }

  void setPatience(StorePatience patience) override {
    brief_ = patience == StorePatience::kBrief;
    conn_->setBrief(brief_);
  }

  // Drains the notices of commits that the load to come will include; that
  // load's header (or the first read, or check, when no load comes) gives
  // the mark its version.
  int markState() override {
    if (const int code = ready(); code != kSettingDbOk) return code;
    marked_ = false;
    pendingMark_ = false;
    if (kind_ == CheckKind::kNone) {
      marked_ = true;
      return kSettingDbOk;
    }
    if (conn_->takeNotices() < 0) return kSettingDbQueryFailed;
    pendingMark_ = true;
    return kSettingDbOk;
  }

  int changedSinceMark(bool& changed) override {
    if (const int code = ready(); code != kSettingDbOk) return code;
    // Nothing was read since markState(), and a commit since may be in the
    // version now: a change, this once.
    if (pendingMark_) {
      const int code = resolveMark();
      if (code != kSettingDbOk) return code;
      changed = true;
      return kSettingDbOk;
    }
    if (!marked_ || kind_ == CheckKind::kNone) {
      changed = true;
      return kSettingDbOk;
    }
    // One receive: it also finds a connection the server has closed.
    Connection::Notices notices;
    if (conn_->takeNotices(&notices) < 0) return kSettingDbQueryFailed;
    if (kind_ == CheckKind::kNotices && !doubt_ && !notices.unversioned) {
      // A notice names the version its commit made; versions follow commit
      // order, so one above the mark is a change and the others are not.
      changed = notices.count > 0 && notices.highest > markedToken_;
      return kSettingDbOk;
    }
    std::uint64_t token = 0;
    if (kind_ == CheckKind::kVersionPoll) {
      if (Clock::now() - lastPoll_ < pollInterval_) {
        changed = false;
        return kSettingDbOk;
      }
      doubt_ = true;
      const int code = pollStandby(token);
      if (code != kSettingDbOk) return code;
    } else {
      // Notices that come in while the version is read may be of later
      // commits: they stay for the next check.
      doubt_ = true;
      const int code = changeToken(token);
      if (code != kSettingDbOk) return code;
      doubt_ = false;
    }
    lastPoll_ = Clock::now();
    changed = token != markedToken_;
    return kSettingDbOk;
  }

  bool hasChangeLog() const override { return hasLog_; }

  int loadAll(StoreRowSink& sink, StoreLoad& load) override {
    if (const int code = ready(); code != kSettingDbOk) return code;
    return streamLoad(kLoadName, {}, sink, load);
  }

  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override {
    if (const int code = ready(); code != kSettingDbOk) return code;
    if (!hasLog_) {
      const int code = loadAll(sink, load);
      if (code == kSettingDbOk) load.reason = FullLoadReason::kNoLog;
      return code;
    }
    // No epoch is negative and no version above the largest bigint: either
    // asks for the whole tree.
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
    return streamLoad(kChangesName,
                      {epoch > kLargest ? std::string("-1") : std::to_string(epoch),
                       std::to_string(since > kLargest ? kLargest : since)},
                      sink, load);
  }

  ChangeCheck changeCheck() const override {
    switch (kind_) {
      case CheckKind::kNotices:
        return ChangeCheck::kNotices;
      case CheckKind::kVersionQuery:
        return ChangeCheck::kVersionQuery;
      case CheckKind::kVersionPoll:
        return ChangeCheck::kVersionPoll;
      case CheckKind::kNone:
        break;
    }
    return ChangeCheck::kNone;
  }

  void abandonAfterFork() noexcept override {
    inRead_ = false;
    conn_->abandonAfterFork();
  }

  const std::string& lastError() const override { return error_; }

  int beginRead() override {
    if (inRead_) return kSettingDbQueryFailed;
    if (const int code = ready(); code != kSettingDbOk) return code;
    if (const int code = resolveMark(); code != kSettingDbOk) return code;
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
    if (const int code = ready(); code != kSettingDbOk) return code;
    if (const int code = resolveMark(); code != kSettingDbOk) return code;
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
    if (const int code = ready(); code != kSettingDbOk) return code;
    if (const int code = resolveMark(); code != kSettingDbOk) return code;
    return readGroups(conn_->execParams(std::string(kAllSelect) + kAllOrder), out,
                      kSettingDbQueryFailed);
  }

  int selectGroup(const std::string& path, std::list<SimGroup>& out) override {
    // A text with a NUL byte cannot be stored, so no group has that path.
    if (path.find('\0') != std::string::npos) return kSettingDbOk;
    if (const int code = ready(); code != kSettingDbOk) return code;
    if (const int code = resolveMark(); code != kSettingDbOk) return code;
    const Result result = conn_->execParams(
        std::string(kAllSelect) + " WHERE tbl_setting_group.name = $1" + kAllOrder, {path});
    // Nor can bytes that are no text in the database's encoding.
    if (Connection::sqlState(result) == "22021") return kSettingDbOk;
    return readGroups(result, out, kSettingDbQueryFailed);
  }

  int changeToken(std::uint64_t& token) override {
    if (const int code = ready(); code != kSettingDbOk) return code;
    // Nothing tells a change: every token is new.
    if (!hasVersion_) {
      token = ++unversionedToken_;
      return kSettingDbOk;
    }
    const Result result = conn_->exec(kVersionSql);
    if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) {
      return kSettingDbQueryFailed;
    }
    token = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    return kSettingDbOk;
  }

 private:
  // The open, one statement a step, so that an open begun briefly goes on
  // where the last call stopped. Reading the tables also tells a database
  // without them, or a role that may not read them; the version row is
  // optional. Then the change check is chosen and the loads prepared.
  enum class Step {
    kConnect,
    kGroupProbe,
    kParaProbe,
    kVersion,
    kLogCheck,
    kSchemaVersion,
    kPrepareChanges,
    kPrepareLoad,
    kNoticeCheck,
    kListen,
    kReady
  };

  // One step: ok and the next one, kStepPending while it waits for the
  // server, or a failure.
  int openStep(std::string& error) {
    switch (step_) {
      case Step::kConnect:
        switch (conn_->advanceOpen(error)) {
          case Connection::Progress::kReady:
            step_ = Step::kGroupProbe;
            return kSettingDbOk;
          case Connection::Progress::kPending:
            return kStepPending;
          case Connection::Progress::kFailed:
            break;
        }
        return kSettingDbCannotOpen;
      case Step::kGroupProbe:
      case Step::kParaProbe: {
        const bool group = step_ == Step::kGroupProbe;
        const int code = probeTable(group ? kGroupProbeSql : kParaProbeSql, error);
        if (conn_->inFlight()) return kStepPending;
        if (code != kSettingDbOk) return code;
        step_ = group ? Step::kParaProbe : Step::kVersion;
        return kSettingDbOk;
      }
      case Step::kVersion: {
        const Result version = conn_->exec(kVersionSql);
        if (conn_->inFlight()) return kStepPending;
        hasVersion_ =
            Connection::succeeded(version, PGRES_TUPLES_OK) && PQntuples(version.get()) == 1;
        if (!hasVersion_ &&
            (conn_->broken() || (!Connection::succeeded(version, PGRES_TUPLES_OK) &&
                                 pg::isStoreFailure(Connection::sqlState(version))))) {
          error = conn_->errorOf(version);
          return kSettingDbQueryFailed;
        }
        step_ = hasVersion_ ? Step::kLogCheck : Step::kPrepareLoad;
        return kSettingDbOk;
      }
      case Step::kLogCheck: {
        const Result kept = conn_->exec(kLogKept);
        if (conn_->inFlight()) return kStepPending;
        const bool answered = Connection::succeeded(kept, PGRES_TUPLES_OK) &&
                              PQntuples(kept.get()) == 1 && PQnfields(kept.get()) == 2;
        hasLog_ = answered && std::strcmp(PQgetvalue(kept.get(), 0, 0), "t") == 0;
        const std::string schema = answered ? PQgetvalue(kept.get(), 0, 1) : "";
        // A log whose version this role may not read may be of any version.
        if (schema == "hidden") hasLog_ = false;
        step_ = schema == "readable" ? Step::kSchemaVersion
                : hasLog_            ? Step::kPrepareChanges
                                     : Step::kPrepareLoad;
        return kSettingDbOk;
      }
      case Step::kSchemaVersion: {
        const Result version = conn_->exec(kSchemaVersionSql);
        if (conn_->inFlight()) return kStepPending;
        if (!Connection::succeeded(version, PGRES_TUPLES_OK) || PQntuples(version.get()) != 1) {
          if (conn_->broken()) break;
          hasLog_ = false;
        } else if (const long long held =
                       std::strtoll(PQgetvalue(version.get(), 0, 0), nullptr, 10);
                   held > kPgChangeLogVersion) {
          error = "the store was made by a newer release: its change log is version " +
                  std::to_string(held) + ", this release reads versions up to " +
                  std::to_string(kPgChangeLogVersion);
          return kSettingDbNotSettingsDb;
        }
        step_ = hasLog_ ? Step::kPrepareChanges : Step::kPrepareLoad;
        return kSettingDbOk;
      }
      case Step::kPrepareChanges:
        if (!conn_->prepare(kChangesName, kPgChangeQuery, 2)) {
          if (conn_->inFlight()) return kStepPending;
          hasLog_ = false;
        }
        step_ = Step::kPrepareLoad;
        return kSettingDbOk;
      case Step::kPrepareLoad: {
        if (conn_->broken()) break;
        const std::string load = std::string(hasLog_       ? kLoadHeaderLogged
                                             : hasVersion_ ? kLoadHeaderVersion
                                                           : "") +
                                 kLoadRows;
        if (!conn_->prepare(kLoadName, load.c_str(), 0)) {
          if (conn_->inFlight()) return kStepPending;
          error = conn_->errorOf(nullptr);
          return kSettingDbQueryFailed;
        }
        step_ = Step::kReady;
        if (!hasVersion_) {
          kind_ = CheckKind::kNone;
        } else if (conn_->inHotStandby()) {
          kind_ = CheckKind::kVersionPoll;
        } else {
          kind_ = CheckKind::kVersionQuery;
          if (!strict_) step_ = Step::kNoticeCheck;
        }
        break;
      }
      case Step::kNoticeCheck: {
        const Result sent = conn_->exec(kNoticesSent);
        if (conn_->inFlight()) return kStepPending;
        step_ = Connection::succeeded(sent, PGRES_TUPLES_OK) && PQntuples(sent.get()) == 1 &&
                        std::string(PQgetvalue(sent.get(), 0, 0)) == "2"
                    ? Step::kListen
                    : Step::kReady;
        break;
      }
      case Step::kListen: {
        const std::string listen = std::string("LISTEN ") + kPgChangeChannel;
        const Result listening = conn_->exec(listen.c_str());
        if (conn_->inFlight()) return kStepPending;
        if (Connection::succeeded(listening, PGRES_COMMAND_OK)) kind_ = CheckKind::kNotices;
        step_ = Step::kReady;
        break;
      }
      case Step::kReady:
        break;
    }
    if (conn_->broken()) {
      error = conn_->errorOf(nullptr);
      return kSettingDbQueryFailed;
    }
    return kSettingDbOk;
  }

  // Every call first goes on with an open begun briefly.
  int ready() { return step_ == Step::kReady ? kSettingDbOk : open(error_); }

  // The version of a mark that no load has given: asked now, before the
  // read that follows.
  int resolveMark() {
    if (!pendingMark_) return kSettingDbOk;
    pendingMark_ = false;
    const int code = changeToken(markedToken_);
    if (code != kSettingDbOk) return code;
    marked_ = true;
    doubt_ = false;
    lastPoll_ = Clock::now();
    return kSettingDbOk;
  }

  void listenIfNoticesSent() {
    const Result sent = conn_->exec(kNoticesSent);
    if (Connection::succeeded(sent, PGRES_TUPLES_OK) && PQntuples(sent.get()) == 1 &&
        std::string(PQgetvalue(sent.get(), 0, 0)) == "2") {
      const std::string listen = std::string("LISTEN ") + kPgChangeChannel;
      if (Connection::succeeded(conn_->exec(listen.c_str()), PGRES_COMMAND_OK)) {
        kind_ = CheckKind::kNotices;
      }
    }
  }

  // One poll of a reader on a hot standby. While the standby does not
  // receive the primary's log (the primary is down), nothing can change but
  // a promotion: the polls slow down to about a second, with jitter, so that
  // many hosts do not ask together. A promoted standby sends notices: the
  // check turns to them (the next check asks the version row once more, for
  // commits before the LISTEN).
  int pollStandby(std::uint64_t& token) {
    const Result result = conn_->exec(kStandbyPoll);
    if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) {
      return failureCode(result, kSettingDbQueryFailed);
    }
    token = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    const bool recovering = std::strcmp(PQgetvalue(result.get(), 0, 1), "t") == 0;
    const bool streaming = std::strcmp(PQgetvalue(result.get(), 0, 2), "t") == 0;
    if (!recovering) {
      kind_ = CheckKind::kVersionQuery;
      if (!strict_) listenIfNoticesSent();
      if (conn_->broken()) return kSettingDbQueryFailed;
      return kSettingDbOk;  // doubt_ stays: the next check asks
    }
    doubt_ = false;
    if (streaming) {
      pollInterval_ = std::chrono::milliseconds(kStandbyPollMilliseconds);
    } else {
      std::uniform_int_distribution<int> jitter(kStandbyOutagePollMilliseconds * 3 / 4,
                                                kStandbyOutagePollMilliseconds * 5 / 4);
      pollInterval_ = std::chrono::milliseconds(jitter(random_));
    }
    return kSettingDbOk;
  }

  // Streams a load into `sink`; the header gives `load` (and the mark).
  int streamLoad(const char* name, const std::vector<std::string>& params, StoreRowSink& sink,
                 StoreLoad& load) {
    load = StoreLoad{};
    const bool marking = pendingMark_;
    pendingMark_ = false;
    bool header = false, overBound = false, malformed = false;
    FullLoadReason reason = FullLoadReason::kAsked;
    std::uint64_t version = 0, epoch = 0;
    auto text = [](const PGresult* row, int column) {
      return std::string_view(PQgetvalue(row, 0, column),
                              static_cast<std::size_t>(PQgetlength(row, 0, column)));
    };
    auto number = [](const PGresult* row, int column) {
      return std::strtoll(PQgetvalue(row, 0, column), nullptr, 10);
    };
    const Result result = conn_->stream(name, params, [&](const PGresult* row) {
      if (PQnfields(row) != 5) {
        malformed = true;
        return false;
      }
      bool more = true;
      switch (number(row, 0)) {
        case 0:
          header = true;
          version = std::strtoull(PQgetvalue(row, 0, 1), nullptr, 10);
          epoch = PQgetisnull(row, 0, 2) ? 0 : std::strtoull(PQgetvalue(row, 0, 2), nullptr, 10);
          reason = fullLoadReasonOf(text(row, 3));
          break;
        case 1:
          more = sink.group(number(row, 1), text(row, 3));
          break;
        case 2:
          more = sink.entry(number(row, 2), number(row, 1), text(row, 3), text(row, 4));
          break;
        case 3:
          more = sink.changed(number(row, 1));
          break;
        default:
          malformed = true;
          return false;
      }
      overBound = overBound || !more;
      return more;
    });
    if (!Connection::succeeded(result, PGRES_TUPLES_OK) || malformed) {
      marked_ = false;
      return failureCode(result, kSettingDbQueryFailed);
    }
    if (overBound) {
      marked_ = false;
      return kSettingDbTooLarge;
    }
    load.full = reason != FullLoadReason::kNone;
    load.reason = reason;
    load.logged = header && epoch != 0;
    hasLog_ = load.logged;
    if (load.logged) {
      load.epoch = epoch;
      load.version = version;
    }
    if (marking) {
      if (header) {
        markedToken_ = version;
        marked_ = true;
        doubt_ = false;
        lastPoll_ = Clock::now();
      } else {
        marked_ = kind_ == CheckKind::kNone;
      }
    }
    return kSettingDbOk;
  }

  int probeTables(std::string& error) {
    for (const char* probe : {kGroupProbeSql, kParaProbeSql}) {
      if (const int code = probeTable(probe, error); code != kSettingDbOk) return code;
    }
    return kSettingDbOk;
  }

  int probeTable(const char* probe, std::string& error) {
    const Result result = conn_->exec(probe);
    if (Connection::succeeded(result, PGRES_TUPLES_OK)) return kSettingDbOk;
    error = conn_->errorOf(result);
    const std::string state = Connection::sqlState(result);
    if (state == "42501") return kSettingDbCannotOpen;  // the role may not read them
    return pg::isStoreFailure(state) ? kSettingDbQueryFailed : kSettingDbNotSettingsDb;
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
  bool hasLog_ = false;
  const bool strict_;
  bool brief_ = false;
  Step step_;
  int openCode_ = kSettingDbOk;  // the open's failure, for good
  std::string openError_;
  bool pendingMark_ = false;  // markState() waits for a load's version
  std::chrono::milliseconds pollInterval_{kStandbyPollMilliseconds};
  std::minstd_rand random_{static_cast<std::uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid())};
  std::uint64_t unversionedToken_ = 0;
  CheckKind kind_ = CheckKind::kVersionQuery;
  bool marked_ = false;  // markState() succeeded since the last failure
  bool doubt_ = false;   // a check failed: the next asks the version row
  Clock::time_point lastPoll_;
};

}  // namespace

int openPgStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                std::string& error, StorePatience patience) {
  out.reset();
  const bool strict = freshnessFrom(std::getenv(kFreshnessVariable)) == Freshness::kStrict;
  const bool brief = patience == StorePatience::kBrief;
  std::unique_ptr<Connection> conn =
      brief ? Connection::start(location, Connection::Mode::kReadOnly, error)
            : Connection::open(location, Connection::Mode::kReadOnly, error);
  if (!conn) return kSettingDbCannotOpen;
  auto store = std::make_unique<PgStore>(std::move(conn), strict, brief);
  // Begun briefly, the connect goes on in the calls to come.
  if (brief) {
    store->setPatience(StorePatience::kBrief);
  } else if (const int code = store->open(error); code != kSettingDbOk) {
    return code;
  }
  out = std::move(store);
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
