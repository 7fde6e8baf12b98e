// The PostgreSQL reader's cheap change check: markState() and
// changedSinceMark(), by the check the open chose.
#include <cstdlib>
#include <cstring>

#include "PgStoreImpl.h"

namespace oxilsettingsdb {
namespace {

using pg::Connection;
using pg::MarkState;
using pg::Result;

// The poll of a reader on a hot standby: the version, whether the server
// is still one, and whether it receives the primary's log.
constexpr char kStandbyPoll[] =
    "SELECT version, pg_is_in_recovery(), EXISTS (SELECT 1 FROM pg_stat_wal_receiver "
    "WHERE coalesce(status = 'streaming', true)) FROM ONLY tbl_setting_version WHERE id = 1";

}  // namespace

// Drains the notices of commits that the load to come will include; that
// load's header (or the first read, or check, when no load comes) gives
// the mark its version.
int PgStore::markState() {
  if (const int code = ready(); code != kSettingDbOk) return code;
  mark_ = MarkState::kUnmarked;
  if (kind_ == ChangeCheck::kNone) {
    mark_ = MarkState::kMarked;
    return kSettingDbOk;
  }
  if (conn_->takeNotices() < 0) return kSettingDbQueryFailed;
  mark_ = MarkState::kPending;
  return kSettingDbOk;
}

int PgStore::changedSinceMark(bool& changed) {
  if (const int code = ready(); code != kSettingDbOk) return code;
  // Nothing was read since markState(), and a commit since may be in the
  // version now: a change, this once.
  if (mark_ == MarkState::kPending) {
    const int code = resolveMark();
    if (code != kSettingDbOk) return code;
    changed = true;
    return kSettingDbOk;
  }
  if (mark_ == MarkState::kUnmarked || kind_ == ChangeCheck::kNone) {
    changed = true;
    return kSettingDbOk;
  }
  // One receive: it also finds a connection the server has closed.
  Connection::Notices notices;
  if (conn_->takeNotices(&notices) < 0) return kSettingDbQueryFailed;
  if (kind_ == ChangeCheck::kNotices && mark_ == MarkState::kMarked && !notices.unversioned) {
    // A notice names the version its commit made; versions follow commit
    // order, so one above the mark is a change and the others are not.
    changed = notices.count > 0 && notices.highest > markedToken_;
    return kSettingDbOk;
  }
  std::uint64_t token = 0;
  if (kind_ == ChangeCheck::kVersionPoll) {
    if (returnToPrimary(primaryStreams_)) {
      changed = true;
      return kSettingDbOk;
    }
    if (Clock::now() - lastPoll_ < pollInterval_) {
      changed = false;
      return kSettingDbOk;
    }
    mark_ = MarkState::kDoubted;
    const int code = pollStandby(token);
    if (code != kSettingDbOk) return code;
  } else {
    // Notices that come in while the version is read may be of later
    // commits: they stay for the next check.
    mark_ = MarkState::kDoubted;
    const int code = changeToken(token);
    if (code != kSettingDbOk) return code;
    mark_ = MarkState::kMarked;
  }
  lastPoll_ = Clock::now();
  changed = token != markedToken_;
  return kSettingDbOk;
}

void PgStore::swapOpen(std::unique_ptr<Connection>& conn, OpenState& state) {
  std::swap(conn_, conn);
  std::swap(step_, state.step);
  std::swap(hasVersion_, state.hasVersion);
  std::swap(hasLog_, state.hasLog);
  std::swap(kind_, state.kind);
  std::swap(history_, state.history);
}

bool PgStore::returnToPrimary(bool streaming) {
  const Clock::time_point now = Clock::now();
  if (!streaming || strict_ || conn_->reachedFirstHost()) {
    returnAt_ = Clock::time_point::max();
    returning_.reset();
    return false;
  }
  if (returnAt_ == Clock::time_point::max()) {
    std::uniform_int_distribution<int> spread(0, kPrimaryReturnSpreadMilliseconds);
    returnAt_ = now + std::chrono::milliseconds(spread(random_));
  }
  if (now < returnAt_) return false;
  const auto retryLater = [&] {
    returning_.reset();
    returnAt_ = now + std::chrono::milliseconds(2 * kPrimaryReturnSpreadMilliseconds);
    return false;
  };
  std::string ignored;
  if (!returning_) {
    returning_ = conn_->startAgain(Connection::Mode::kReadOnly, ignored);
    returningState_ = OpenState{};
    if (!returning_) return retryLater();
  }
  // The connect and the open's steps on the new connection, each check
  // going on with them for 2 ms at most (waits count in whole
  // milliseconds): the lookup that checks answers from the standby's
  // connection meanwhile.
  swapOpen(returning_, returningState_);
  const Clock::time_point budget = now + std::chrono::milliseconds(2);
  const bool brief = brief_;
  brief_ = true;
  conn_->setBrief(true);
  conn_->setResumable(true);
  conn_->setBriefBy(budget);
  const int code = runSteps(ignored, budget);
  conn_->setResumable(false);
  conn_->setBriefBy(Clock::time_point::max());
  brief_ = brief;
  conn_->setBrief(brief_);
  // Back to the standby's connection while the steps wait for the server,
  // and for good when they fail or found no primary (it is unreachable from
  // here, or of an older history: the steps went on to a standby).
  const bool moved =
      code == kSettingDbOk && step_ == Step::kReady && !conn_->broken() && !conn_->inHotStandby();
  if (!moved) {
    swapOpen(returning_, returningState_);
    return code == kStepPending ? false : retryLater();
  }
  conn_->endOpening();
  returning_.reset();  // the standby's connection
  returnAt_ = Clock::time_point::max();
  primaryStreams_ = false;
  mark_ = MarkState::kUnmarked;
  return true;
}

int PgStore::resolveMark() {
  if (mark_ != MarkState::kPending) return kSettingDbOk;
  mark_ = MarkState::kUnmarked;
  const int code = changeToken(markedToken_);
  if (code != kSettingDbOk) return code;
  mark_ = MarkState::kMarked;
  lastPoll_ = Clock::now();
  return kSettingDbOk;
}

void PgStore::markLoaded(bool versioned, std::uint64_t version) {
  if (versioned) {
    markedToken_ = version;
    mark_ = MarkState::kMarked;
    lastPoll_ = Clock::now();
  } else {
    mark_ = kind_ == ChangeCheck::kNone ? MarkState::kMarked : MarkState::kUnmarked;
  }
}

// One poll of a reader on a hot standby. While the standby does not
// receive the primary's log (the primary is down), nothing can change but
// a promotion: the polls slow down to about a second, with jitter, so that
// many hosts do not ask together. A promoted standby sends notices: the
// check turns to them (the next check asks the version row once more, for
// commits before the LISTEN).
int PgStore::pollStandby(std::uint64_t& token) {
  const Result result = conn_->exec(kStandbyPoll);
  if (!Connection::succeeded(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) {
    return failureCode(result, kSettingDbQueryFailed);
  }
  token = std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
  const bool recovering = std::strcmp(PQgetvalue(result.get(), 0, 1), "t") == 0;
  const bool streaming = std::strcmp(PQgetvalue(result.get(), 0, 2), "t") == 0;
  if (!recovering) {
    // Promoted: a new timeline of the same cluster.
    if (!askHistory()) history_ = StoreHistory{};
    if (conn_->broken()) return kSettingDbQueryFailed;
    kind_ = ChangeCheck::kVersionQuery;
    if (strict_) return conn_->broken() ? kSettingDbQueryFailed : kSettingDbOk;
    return listenIfNoticesSent();  // the mark stays doubted: the next check asks
  }
  mark_ = MarkState::kMarked;
  primaryStreams_ = streaming;
  if (streaming) {
    pollInterval_ = std::chrono::milliseconds(kStandbyPollMilliseconds);
  } else {
    std::uniform_int_distribution<int> jitter(kStandbyOutagePollMilliseconds * 3 / 4,
                                              kStandbyOutagePollMilliseconds * 5 / 4);
    pollInterval_ = std::chrono::milliseconds(jitter(random_));
  }
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
