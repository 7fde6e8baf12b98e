// The PostgreSQL reader's open: its connect and shape checks, step by step.
#include <cstdlib>
#include <cstring>
#include <string>

#include "PgStoreImpl.h"

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::Result;

constexpr char kGroupProbeSql[] = "SELECT id, name FROM ONLY tbl_setting_group LIMIT 0";
constexpr char kParaProbeSql[] =
    "SELECT id, group_id, name, value FROM ONLY tbl_setting_para LIMIT 0";

// The store's version trigger, ours and enabled, on either settings table:
// one row per trigger, for the two questions below.
constexpr char kVersionTriggers[] =
    "FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid "
    "WHERE t.tgrelid IN (to_regclass('tbl_setting_group'), to_regclass('tbl_setting_para')) "
    "AND t.tgenabled IN ('O', 'A') AND p.proname = 'tbl_setting_bump_version' ";

// Whether the store's version trigger is ours with its notices, on both
// tables: a store made before the notices (or by other means) sends none,
// and its readers must ask the version row instead.
std::string noticesSentSql() {
  return std::string("SELECT count(DISTINCT t.tgrelid) ") + kVersionTriggers +
         "AND p.prosrc LIKE '%pg_notify(''tbl_setting_changed''%'";
}

// Whether the store keeps the change log and this role may read it: the
// epoch, the log table, and the logging trigger for every event on both
// tables; then whether the log's version row is there (a store of the log's
// first version has none) and readable.
std::string logKeptSql() {
  return std::string(
             "SELECT CASE WHEN to_regclass('tbl_setting_change') IS NOT NULL AND EXISTS ("
             "SELECT 1 FROM pg_catalog.pg_attribute "
             "WHERE attrelid = to_regclass('tbl_setting_version') "
             "AND attname = 'epoch' AND NOT attisdropped) "
             "THEN has_table_privilege('tbl_setting_change', 'SELECT') "
             "AND has_column_privilege('tbl_setting_version', 'epoch', 'SELECT') AND ("
             "SELECT count(*) FROM (SELECT t.tgrelid ") +
         kVersionTriggers +
         "AND (t.tgtype & 1) = 0 AND p.prosrc LIKE '%tbl_setting_change%' "
         "GROUP BY t.tgrelid HAVING bit_or(t.tgtype & 60) = 60) s) = 2 ELSE false END, "
         "CASE WHEN to_regclass('tbl_setting_schema') IS NULL THEN 'none' "
         "WHEN has_table_privilege('tbl_setting_schema', 'SELECT') THEN 'readable' "
         "ELSE 'hidden' END";
}

constexpr char kSchemaVersionSql[] = "SELECT version FROM ONLY tbl_setting_schema WHERE id = 1";

// Every check of the steps below in one statement, for a store with the
// change log of a release that keeps its version (tbl_setting_schema)
// and a role that may read it all; any other store fails it and takes the
// steps. Columns: 0 the probes (0), 1 the version row (NULL: none), 2 3
// logKeptSql()'s, 4 the log's version, 5 noticesSentSql()'s, 6 7 the
// history (PgHistory.h).
std::string factsSql() {
  return std::string(
             "SELECT (SELECT count(*) FROM (SELECT id, name FROM ONLY tbl_setting_group "
             "LIMIT 0) g) + (SELECT count(*) FROM (SELECT id, group_id, name, value FROM ONLY "
             "tbl_setting_para LIMIT 0) p), (SELECT version FROM ONLY tbl_setting_version "
             "WHERE id = 1), k.*, (SELECT version FROM ONLY tbl_setting_schema WHERE id = 1), (") +
         noticesSentSql() + "), " OXIL_PG_HISTORY_COLUMNS " FROM (" + logKeptSql() +
         ") k, pg_control_system() s";
}

std::string newerReleaseError(long long held) {
  return "the store was made by a newer release: its change log is version " +
         std::to_string(held) + ", this release reads versions up to " +
         std::to_string(kPgChangeLogVersion);
}

}  // namespace

int PgStore::open(std::string& error) {
  if (step_ == Step::kReady) return kSettingDbOk;
  if (openCode_ != kSettingDbOk) {
    error = openError_;
    return openCode_;
  }
  // The checks' answers do not go stale: a statement given up is read on.
  // And the steps of one call share one brief wait.
  // The connection may be another by then (the history step's).
  struct Scope {
    std::unique_ptr<Connection>& conn;
    ~Scope() {
      conn->setResumable(false);
      conn->setBriefBy(Clock::time_point::max());
    }
  } scope{conn_};
  conn_->setResumable(true);
  const Clock::time_point budget = Clock::now() + Connection::kBriefWait;
  conn_->setBriefBy(budget);
  const int code = runSteps(error, budget);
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

// A load given up under brief patience goes on too (see streamLoad()): the
// connection is not broken, and a reopen would begin it anew.
bool PgStore::connecting() const {
  if (step_ != Step::kReady) return openCode_ == kSettingDbOk;
  return conn_->inFlight() && !conn_->broken();
}

int PgStore::runSteps(std::string& error, Clock::time_point budget) {
  while (step_ != Step::kReady) {
    if (const int code = openStep(error); code != kSettingDbOk) return code;
    if (brief_ && step_ != Step::kReady && Clock::now() >= budget) return kStepPending;
  }
  return kSettingDbOk;
}

int PgStore::listenIfNoticesSent() {
  // Neither step fails for good: without an answer the check stays the
  // version query. Only a broken connection fails the caller.
  std::string ignored;
  step_ = Step::kNoticeCheck;
  const int code = runSteps(ignored, Clock::time_point::max());
  step_ = Step::kReady;
  return code == kStepPending ? kSettingDbOk : code;
}

int PgStore::openStep(std::string& error) {
  switch (step_) {
    case Step::kConnect:
      switch (conn_->advanceOpen(error)) {
        case Connection::Progress::kReady:
          step_ = Step::kFacts;
          return kSettingDbOk;
        case Connection::Progress::kPending:
          return kStepPending;
        case Connection::Progress::kFailed:
          break;
      }
      return kSettingDbCannotOpen;
    case Step::kFacts:
      return factsStep(error);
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
      const Result kept = conn_->exec(logKeptSql().c_str());
      if (conn_->inFlight()) return kStepPending;
      const bool answered = Connection::succeeded(kept, PGRES_TUPLES_OK) &&
                            PQntuples(kept.get()) == 1 && PQnfields(kept.get()) == 2;
      hasLog_ = answered && std::strcmp(PQgetvalue(kept.get(), 0, 0), "t") == 0;
      const std::string schema = answered ? PQgetvalue(kept.get(), 0, 1) : "";
      // A log whose version this role may not read may be of any version.
      if (schema == "hidden") hasLog_ = false;
      step_ = schema == "readable" ? Step::kSchemaVersion
              : hasLog_            ? Step::kHistory
                                   : Step::kPrepareLoad;
      return kSettingDbOk;
    }
    case Step::kSchemaVersion: {
      const Result version = conn_->exec(kSchemaVersionSql);
      if (conn_->inFlight()) return kStepPending;
      if (!Connection::succeeded(version, PGRES_TUPLES_OK) || PQntuples(version.get()) != 1) {
        if (conn_->broken()) break;
        hasLog_ = false;
      } else if (const long long held = std::strtoll(PQgetvalue(version.get(), 0, 0), nullptr, 10);
                 held > kPgChangeLogVersion) {
        error = newerReleaseError(held);
        return kSettingDbNotSettingsDb;
      }
      step_ = hasLog_ ? Step::kHistory : Step::kPrepareLoad;
      return kSettingDbOk;
    }
    case Step::kHistory:
      return historyStep(error);
    case Step::kPrepareChanges:
      if (!conn_->prepare(kChangesName, kPgChangeQuery, 2)) {
        if (conn_->inFlight()) return kStepPending;
        hasLog_ = false;
      }
      step_ = Step::kPrepareLoad;
      return kSettingDbOk;
    case Step::kPrepareLoad: {
      if (conn_->broken()) break;
      if (!conn_->prepare(kLoadName, loadText(hasLog_, hasVersion_).c_str(), 0)) {
        if (conn_->inFlight()) return kStepPending;
        error = conn_->errorOf(nullptr);
        return kSettingDbQueryFailed;
      }
      step_ = Step::kReady;
      if (!hasVersion_) {
        kind_ = ChangeCheck::kNone;
      } else if (conn_->inHotStandby()) {
        kind_ = ChangeCheck::kVersionPoll;
      } else {
        kind_ = ChangeCheck::kVersionQuery;
        if (!strict_) {
          step_ = noticesSent_ < 0   ? Step::kNoticeCheck
                  : noticesSent_ > 0 ? Step::kListen
                                     : Step::kReady;
        }
      }
      break;
    }
    case Step::kNoticeCheck: {
      const Result sent = conn_->exec(noticesSentSql().c_str());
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
      if (Connection::succeeded(listening, PGRES_COMMAND_OK)) kind_ = ChangeCheck::kNotices;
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

bool PgStore::askHistory() {
  const Result result = conn_->exec(pg::kHistorySql);
  if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1 ||
      PQnfields(result.get()) != 3) {
    return false;
  }
  history_ = pg::historyIn(result.get(), 0);
  return true;
}

int PgStore::historyStep(std::string& error) {
  history_ = StoreHistory{};
  const bool asked = askHistory();
  if (conn_->inFlight()) return kStepPending;
  if (conn_->broken()) {
    error = conn_->errorOf(nullptr);
    return kSettingDbQueryFailed;
  }
  return takeHistory(asked, Step::kPrepareChanges, error);
}

int PgStore::takeHistory(bool asked, Step then, std::string& error) {
  // A role that may not ask (the functions revoked) reads without the rule.
  const std::uint32_t newest = asked ? pg::newestTimeline(history_.cluster) : 0;
  if (conn_->inHotStandby() || history_.timeline >= newest) {
    step_ = then;
    return kSettingDbOk;
  }
  // The old primary back after a promotion: its commits since are not the
  // store's. The hosts after it may hold the promoted one.
  const std::string why =
      "the server at " + conn_->hostReached() + " is a primary of an older history (timeline " +
      std::to_string(history_.timeline) + ") than one this process has read (" +
      std::to_string(newest) + "), as after a promotion: not taken for the store";
  std::unique_ptr<Connection> next = conn_->startPastThisHost(Connection::Mode::kReadOnly, error);
  if (!next) {
    error = why + "; " + error;
    return kSettingDbQueryFailed;
  }
  conn_ = std::move(next);
  conn_->setBrief(brief_);
  conn_->setResumable(true);
  history_ = StoreHistory{};
  step_ = Step::kConnect;
  return kSettingDbOk;
}

int PgStore::factsStep(std::string& error) {
  noticesSent_ = -1;
  const Result facts = conn_->exec(factsSql().c_str());
  if (conn_->inFlight()) return kStepPending;
  if (conn_->broken()) {
    error = conn_->errorOf(facts);
    return kSettingDbQueryFailed;
  }
  if (!Connection::succeeded(facts, PGRES_TUPLES_OK) || PQntuples(facts.get()) != 1 ||
      PQnfields(facts.get()) != 8) {
    step_ = Step::kGroupProbe;
    return kSettingDbOk;
  }
  const PGresult* row = facts.get();
  auto is = [row](int column, const char* text) {
    return !PQgetisnull(row, 0, column) && std::strcmp(PQgetvalue(row, 0, column), text) == 0;
  };
  hasVersion_ = !PQgetisnull(row, 0, 1);
  if (!hasVersion_) {
    hasLog_ = false;
    step_ = Step::kPrepareLoad;
    return kSettingDbOk;
  }
  hasLog_ = is(2, "t") && is(3, "readable") && !PQgetisnull(row, 0, 4);
  if (hasLog_) {
    const long long held = std::strtoll(PQgetvalue(row, 0, 4), nullptr, 10);
    if (held > kPgChangeLogVersion) {
      error = newerReleaseError(held);
      return kSettingDbNotSettingsDb;
    }
  }
  noticesSent_ = is(5, "2") ? 1 : 0;
  if (!hasLog_) {
    step_ = Step::kPrepareLoad;
    return kSettingDbOk;
  }
  history_ = pg::historyIn(row, 6);
  return takeHistory(true, Step::kPrepareChanges, error);
}

int PgStore::probeTables(std::string& error) {
  for (const char* probe : {kGroupProbeSql, kParaProbeSql}) {
    if (const int code = probeTable(probe, error); code != kSettingDbOk) return code;
  }
  return kSettingDbOk;
}

int PgStore::probeTable(const char* probe, std::string& error) {
  const Result result = conn_->exec(probe);
  if (Connection::succeeded(result, PGRES_TUPLES_OK)) return kSettingDbOk;
  error = conn_->errorOf(result);
  const std::string state = Connection::sqlState(result);
  if (state == "42501") return kSettingDbCannotOpen;  // the role may not read them
  return pg::isStoreFailure(state) ? kSettingDbQueryFailed : kSettingDbNotSettingsDb;
}

}  // namespace oxilsettingsdb
