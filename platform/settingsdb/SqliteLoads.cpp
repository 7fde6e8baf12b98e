// The SQLite reader's loads: the whole tree, or the groups changed after a
// version, straight into the reader's sink, each in one read with the
// log's header.
#include <string_view>

#include "SqliteStoreImpl.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

constexpr const char* kLoadSql[kLoadStatements] = {
    "SELECT version, epoch FROM tbl_setting_version WHERE id = 1",
    "SELECT id, name FROM tbl_setting_group",
    "SELECT group_id, id, name, value FROM tbl_setting_para",
    // NULL sorts first: a change of everything is known before any id.
    "SELECT DISTINCT group_id FROM tbl_setting_change WHERE version > ?1 ORDER BY group_id",
    "SELECT id, name FROM tbl_setting_group WHERE id IN "
    "(SELECT group_id FROM tbl_setting_change WHERE version > ?1)",
    "SELECT group_id, id, name, value FROM tbl_setting_para WHERE group_id IN "
    "(SELECT group_id FROM tbl_setting_change WHERE version > ?1)",
    // Why a change set is whole: the first NULL row after `since`, and
    // whether it is the oldest row the log keeps (its creation or the
    // pruning's horizon) or a later one (init's repair, a TRUNCATE's).
    "SELECT min(version) FROM tbl_setting_change WHERE version > ?1 AND group_id IS NULL",
    "SELECT min(version) FROM tbl_setting_change",
};

std::string_view textColumn(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

bool groupRow(StoreRowSink& sink, sqlite3_stmt* stmt) {
  return sink.group(sqlite3_column_int64(stmt, 0), textColumn(stmt, 1));
}

bool entryRow(StoreRowSink& sink, sqlite3_stmt* stmt) {
  return sink.entry(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                    textColumn(stmt, 2), textColumn(stmt, 3));
}

}  // namespace

// Ends a read that a load began for itself, on every way out.
class SqliteStore::OwnRead {
 public:
  OwnRead(SqliteStore& store, bool own) : store_(store), own_(own) {}
  ~OwnRead() {
    if (!own_) return;
    store_.endRead();
    // A full load leaves the whole tree's pages in the page cache, where
    // its reader holds them for nothing: the snapshot has the rows now.
    if (store_.releasePages_) sqlite3_db_release_memory(store_.db_.get());
    store_.releasePages_ = false;
  }
  OwnRead(const OwnRead&) = delete;
  OwnRead& operator=(const OwnRead&) = delete;

 private:
  SqliteStore& store_;
  bool own_;
};

int SqliteStore::loadAll(StoreRowSink& sink, StoreLoad& load) {
  return loadRows(sink, load, false, 0, 0);
}

int SqliteStore::loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                                  StoreLoad& load) {
  return loadRows(sink, load, true, epoch, since);
}

sqlite3_stmt* SqliteStore::loadStatement(SqliteLoadStatement which) {
  SqliteStatement& stmt = loadStatements_[which];
  if (!stmt) stmt = prepareSqlite(db_.get(), kLoadSql[which]);
  return stmt.get();
}

// Steps `which` (bound to `since` when it takes it), handing each row to
// `row`; a row refused is the reader's bound.
template <typename Row>
int SqliteStore::stepRows(SqliteLoadStatement which, sqlite3_int64 since,
                          const StatementBudget& budget, Row row) {
  sqlite3_stmt* stmt = loadStatement(which);
  if (stmt == nullptr) return failure(kSettingDbQueryFailed);
  const ResetOnExit reset(stmt);
  if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_int64(stmt, 1, since);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!row(stmt)) return fail(kSettingDbTooLarge, "the store holds more than the reader loads");
  }
  if (rc == SQLITE_DONE) return kSettingDbOk;
  return budgetFailure(budget, rc);
}

// One read for the whole load: the log's header, then either the groups
// changed after `since` and their rows, or every row.
int SqliteStore::loadRows(StoreRowSink& sink, StoreLoad& load, bool changesOnly,
                          std::uint64_t epoch, std::uint64_t since) {
  load = StoreLoad{};
  const bool own = !inRead_;
  if (own) {
    const int code = beginRead();
    if (code != kSettingDbOk) return code;
  }
  const OwnRead read(*this, own);
  connectionRead();
  const StatementBudget budget(db_.get());
  int code = readLogHeader(load, budget);
  if (code != kSettingDbOk) return code;
  FullLoadReason reason = FullLoadReason::kAsked;
  if (changesOnly) {
    code = changeSet(sink, load, epoch, since, budget, reason);
    if (code != kSettingDbOk) return code;
  }
  if (reason != FullLoadReason::kNone) {
    code =
        stepRows(kAllGroups, 0, budget, [&](sqlite3_stmt* stmt) { return groupRow(sink, stmt); });
    if (code == kSettingDbOk) {
      code = stepRows(kAllEntries, 0, budget,
                      [&](sqlite3_stmt* stmt) { return entryRow(sink, stmt); });
    }
    releasePages_ = true;
  }
  load.full = reason != FullLoadReason::kNone;
  load.reason = reason;
  if (code == kSettingDbOk && load.logged) {
    loaded_ = LoadedState{load.epoch, load.version, snapshotMarker_};
  } else {
    loaded_.reset();
  }
  return code;
}

// The log's version row, when the store keeps the log.
int SqliteStore::readLogHeader(StoreLoad& load, const StatementBudget& budget) {
  if (!hasChangeLog_) return kSettingDbOk;
  bool found = false;
  const int code = stepRows(kLogHeader, 0, budget, [&](sqlite3_stmt* stmt) {
    found = true;
    load.version = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    load.epoch = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1));
    return true;
  });
  if (code != kSettingDbOk) return code;
  // Without its row the triggers log nothing.
  load.logged = found;
  hasChangeLog_ = found;
  if (!found) load.version = load.epoch = 0;
  return kSettingDbOk;
}

// The changes after `since` into `sink`, `reason` kNone; or, where the log
// cannot account for them, nothing delivered and `reason` says why.
int SqliteStore::changeSet(StoreRowSink& sink, const StoreLoad& load, std::uint64_t epoch,
                           std::uint64_t since, const StatementBudget& budget,
                           FullLoadReason& reason) {
  if (!load.logged) {
    reason = FullLoadReason::kNoLog;
    return kSettingDbOk;
  }
  if (epoch != load.epoch) {
    reason = FullLoadReason::kOtherEpoch;
    return kSettingDbOk;
  }
  if (since > load.version) {
    reason = FullLoadReason::kAheadOfStore;
    return kSettingDbOk;
  }
  if (since == load.version) {
    // The log says nothing changed. The file says whether a transaction
    // wrote data since the load that read this version all the same: one
    // that bypassed the triggers (switched off for a connection, dropped
    // and put back).
    const bool unlogged = loaded_ && loaded_->epoch == epoch && loaded_->version == since &&
                          snapshotMarker_.dataWrittenSince(loaded_->marker);
    reason = unlogged ? FullLoadReason::kTruncated : FullLoadReason::kNone;
    return kSettingDbOk;
  }
  const auto after = static_cast<sqlite3_int64>(since);
  bool everything = false;
  bool first = true;
  int code = stepRows(kChangedIds, after, budget, [&](sqlite3_stmt* stmt) {
    if (first && sqlite3_column_type(stmt, 0) == SQLITE_NULL) {
      everything = true;
      return true;
    }
    first = false;
    return everything || sink.changed(sqlite3_column_int64(stmt, 0));
  });
  if (code != kSettingDbOk) return code;
  if (everything) return everythingReason(after, budget, reason);
  reason = FullLoadReason::kNone;
  code = stepRows(kChangedGroups, after, budget,
                  [&](sqlite3_stmt* stmt) { return groupRow(sink, stmt); });
  if (code != kSettingDbOk) return code;
  return stepRows(kChangedEntries, after, budget,
                  [&](sqlite3_stmt* stmt) { return entryRow(sink, stmt); });
}

// Which NULL row made a change set whole.
int SqliteStore::everythingReason(sqlite3_int64 after, const StatementBudget& budget,
                                  FullLoadReason& reason) {
  sqlite3_int64 first = 0;
  sqlite3_int64 oldest = 0;
  int code = stepRows(kFirstEverything, after, budget, [&](sqlite3_stmt* stmt) {
    first = sqlite3_column_int64(stmt, 0);
    return true;
  });
  if (code == kSettingDbOk) {
    code = stepRows(kOldestVersion, 0, budget, [&](sqlite3_stmt* stmt) {
      oldest = sqlite3_column_int64(stmt, 0);
      return true;
    });
  }
  if (code != kSettingDbOk) return code;
  if (first != oldest) {
    reason = FullLoadReason::kTruncated;
  } else {
    reason = first <= 1 ? FullLoadReason::kCreated : FullLoadReason::kBehindHorizon;
  }
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
