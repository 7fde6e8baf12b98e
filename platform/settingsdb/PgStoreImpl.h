#ifndef OXIL_SETTINGSDB_PGSTOREIMPL_H_
#define OXIL_SETTINGSDB_PGSTOREIMPL_H_

// The PostgreSQL reader's class, private to this library (tests beside it
// may include it; other libraries call openPgStore() in PgStore.h). Its
// members are defined by concern:
// - PgStore.cpp: the plain reads (beginRead/endRead, the selects,
//   changeToken) and the factory;
// - PgOpen.cpp: the open's steps and the shape checks that reads repeat;
// - PgChangeCheck.cpp: markState/changedSinceMark and the standby's poll;
// - PgLoads.cpp: the loads, whole and change sets, with their statements;
// - PgCriteria.cpp: the confined criteria.
// What each promises is in PgStore.h.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PgChangeCheck.h"
#include "PgConnection.h"
#include "PgHistory.h"
#include "PgPlanCheck.h"
#include "PgStore.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {

class PgStore final : public SettingsStore {
 public:
  // `connecting`: begun by Connection::start(); the connect goes on call by
  // call. Otherwise connected, and open() runs the checks.
  PgStore(std::unique_ptr<pg::Connection> conn, bool strict, bool connecting);
  ~PgStore() override;

  // PgOpen.cpp
  // The open's connect and checks, as far as the patience allows: ok once
  // ready; while they wait for the server kSettingDbQueryFailed (and
  // connecting() stays true); a failure for good otherwise.
  int open(std::string& error);

  bool connecting() const override;

  // PgChangeCheck.cpp
  int markState() override;
  int changedSinceMark(bool& changed) override;
  ChangeCheck changeCheck() const override { return kind_; }
  // A server's database cannot be swapped under an open connection; a
  // notice or a version row needs the connection, so no check is shared.
  bool locationReplaced() override { return false; }
  std::unique_ptr<SharedChangeCheck> sharedChangeCheck() override { return nullptr; }

  // PgLoads.cpp
  bool hasChangeLog() const override { return hasLog_; }
  int loadAll(StoreRowSink& sink, StoreLoad& load) override;
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override;

  // PgStore.cpp
  void setPatience(StorePatience patience) override;
  void abandonAfterFork() noexcept override;
  const std::string& lastError() const override { return error_; }

  int beginRead() override;
  void endRead() override;
  int selectWhere(const std::string& condition, std::list<SimGroup>& out) override;
  int selectAll(std::list<SimGroup>& out) override;
  int selectGroup(const std::string& path, std::list<SimGroup>& out) override;
  int changeToken(std::uint64_t& token) override;

 private:
  using Clock = std::chrono::steady_clock;

  // The open, one statement a step, so that an open begun briefly goes on
  // where the last call stopped. Reading the tables also tells a database
  // without them, or a role that may not read them; the version row is
  // optional. Then the change check is chosen and the loads prepared.
  // The open's checks are first asked in one statement (kFacts); a store
  // it cannot read so (made by other means, of an earlier release, a role
  // that may not read part of it) goes through the steps from kGroupProbe,
  // which tell why. The open is what a reconnecting fleet sends: one
  // statement there, not six.
  enum class Step {
    kConnect,
    kFacts,
    kGroupProbe,
    kParaProbe,
    kVersion,
    kLogCheck,
    kSchemaVersion,
    kHistory,
    kPrepareChanges,
    kPrepareLoad,
    kNoticeCheck,
    kListen,
    kReady
  };
  // Internal to the open's steps: the step waits for the server.
  static constexpr int kStepPending = std::numeric_limits<int>::min();
  // The prepared loads: the whole tree, and the change query.
  static constexpr char kLoadName[] = "yolconfig_load";
  static constexpr char kChangesName[] = "yolconfig_changes";
  // The open's version step and every change token ask this.
  static constexpr char kVersionSql[] = "SELECT version FROM ONLY tbl_setting_version WHERE id = 1";

  // PgOpen.cpp
  // Runs the steps from step_ until ready, a step waits for the server
  // (kStepPending) or fails; `budget` ends the steps of a brief call.
  int runSteps(std::string& error, Clock::time_point budget);
  // One step: ok and the next one, kStepPending while it waits for the
  // server, or a failure.
  int openStep(std::string& error);
  // The open's two last steps again, on the primary's check: LISTEN where
  // the store's trigger sends notices.
  int listenIfNoticesSent();
  int probeTables(std::string& error);
  // The history step: asks the server's history into history_, and leaves
  // for the hosts after this one a primary of an older history than one
  // this process has read (pg::newestTimeline()).
  int historyStep(std::string& error);
  // The history step's rule, once history_ is asked (`asked` false: the
  // server did not say); `then` is the step after it.
  int takeHistory(bool asked, Step then, std::string& error);
  // The facts step; kStepPending, or ok with the next step set.
  int factsStep(std::string& error);
  // Asks the server's history; false when it did not say.
  bool askHistory();
  int probeTable(const char* probe, std::string& error);

  // PgChangeCheck.cpp
  // The version of a mark that no load has given: asked now, before the
  // read that follows.
  int resolveMark();
  int pollStandby(std::uint64_t& token);
  // On a standby, the way back to the primary (kPrimaryReturnSpreadMilliseconds):
  // schedules it while the standby streams, and goes on with a connection
  // begun for it, without waiting. True once the store moved to it: its
  // open's steps then run again at the next call, and the mark is gone.
  bool returnToPrimary(bool streaming);
  // A load (or read) answered `version` (`versioned` false: it gave none).
  void markLoaded(bool versioned, std::uint64_t version);

  // PgLoads.cpp
  // The whole-tree load's text, by what the store keeps.
  static std::string loadText(bool logged, bool versioned);
  // Streams a load into `sink`; the header gives `load` (and the mark).
  int streamLoad(const char* name, const std::vector<std::string>& params, StoreRowSink& sink,
                 StoreLoad& load, pg::Connection::Bound bound = pg::Connection::Bound::kProgress);

  // PgCriteria.cpp
  // The criteria's rows, after the plan check confined them to the
  // settings tables.
  int selectConfined(const std::string& condition, std::list<SimGroup>& out);
  // The relations, schema and all, that the statement reads without any
  // criteria: the only ones that criteria may read.
  int learnSettingsRelations();
  class CriteriaScope;

  // PgStore.cpp
  // Every call first goes on with an open begun briefly.
  int ready() { return step_ == Step::kReady ? kSettingDbOk : open(error_); }
  // A failure of the store itself, or else `otherwise` (the statement's own
  // fault: for criteria, a refusal).
  int failureCode(const pg::Result& result, int otherwise) const;
  // The statement whose rows readGroups() reads, in group order: `where`
  // goes between the join and the order. With `emptyGroups`, groups without
  // entries too, with a NULL entry name.
  static std::string groupsSelect(bool emptyGroups, const std::string& where);
  int readGroups(const pg::Result& result, std::list<SimGroup>& out, int otherwise) const;

  std::unique_ptr<pg::Connection> conn_;
  mutable std::string error_;  // see lastError()
  pg::RelationSet allowed_;
  bool inRead_ = false;
  bool hasVersion_ = false;
  bool hasLog_ = false;
  // Whether the store's trigger sends notices, as the facts said (-1: not
  // asked, the notice step asks).
  int noticesSent_ = -1;
  StoreHistory history_;  // of the server reached, as asked at open or promotion
  const bool strict_;
  bool brief_ = false;
  Step step_;
  int openCode_ = kSettingDbOk;  // the open's failure, for good
  std::string openError_;

  // The change check.
  // Which check the store makes, one of the four PostgreSQL ones: chosen at
  // open, and turned from the poll to the primary's check on a promotion.
  ChangeCheck kind_ = ChangeCheck::kVersionQuery;
  pg::MarkState mark_ = pg::MarkState::kUnmarked;
  std::uint64_t markedToken_ = 0;
  std::uint64_t unversionedToken_ = 0;
  Clock::time_point lastPoll_;
  // The return to the primary: when it is due (max: not scheduled), and
  // the connection begun for it with where its open's steps stand (swapped
  // in for each step, so that the steps run on it as on any connection).
  struct OpenState {
    Step step = Step::kConnect;
    bool hasVersion = false;
    bool hasLog = false;
    ChangeCheck kind = ChangeCheck::kVersionQuery;
    StoreHistory history;
  };
  void swapOpen(std::unique_ptr<pg::Connection>& conn, OpenState& state);
  Clock::time_point returnAt_ = Clock::time_point::max();
  std::unique_ptr<pg::Connection> returning_;
  OpenState returningState_;
  bool primaryStreams_ = false;  // as the standby's last poll said
  std::chrono::milliseconds pollInterval_{kStandbyPollMilliseconds};
  std::minstd_rand random_{static_cast<std::uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid())};
};

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_PGSTOREIMPL_H_
