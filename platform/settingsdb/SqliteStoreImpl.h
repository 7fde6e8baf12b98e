#ifndef OXIL_SETTINGSDB_SQLITESTOREIMPL_H_
#define OXIL_SETTINGSDB_SQLITESTOREIMPL_H_

// The SQLite reader's class, private to this library (tests beside it may
// include it). Its members are defined by concern:
// - SqliteStore.cpp: the plain reads (beginRead/endRead, the selects,
//   changeToken) and the factory;
// - SqliteOpen.cpp: the open and the shape check that every read repeats;
// - SqliteChangeCheck.cpp: markState/changedSinceMark and the shared check;
// - SqliteLoads.cpp: the loads, whole and change sets, with their statements;
// - SqliteIdentity.cpp: whether the location still names the file read.
// What each promises is in SqliteStore.h.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "SqliteChangeCheck.h"
#include "SqliteConnection.h"
#include "SqliteCriteria.h"
#include "SqliteHandles.h"
#include "SqliteStatementBudget.h"
#include "SqliteStore.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {

// The loads' statements: their own, never a condition from outside. Their
// texts are in SqliteLoads.cpp.
enum SqliteLoadStatement {
  kLogHeader,
  kAllGroups,
  kAllEntries,
  kChangedIds,
  kChangedGroups,
  kChangedEntries,
  kFirstEverything,
  kOldestVersion,
  kLoadStatements
};

class SqliteStore final : public SettingsStore {
 public:
  SqliteStore(SqliteDatabase db, std::string path, FileIdentity identity);
  ~SqliteStore() override;

  // The open's steps, in order: the file, the connection, the LIKE that
  // reads rely on, the patience, then the first read (the shape). On
  // failure returns the code, leaves `out` empty and puts the reason in
  // `error`.
  static int open(const std::string& location, StorePatience patience,
                  std::unique_ptr<SqliteStore>& out, std::string& error);

  const std::string& lastError() const override { return error_; }
  bool connecting() const override { return false; }

  int beginRead() override;
  void endRead() override;
  int selectWhere(const std::string& condition, std::list<SimGroup>& out) override;
  int selectAll(std::list<SimGroup>& out) override;
  int selectGroup(const std::string& path, std::list<SimGroup>& out) override;
  int changeToken(std::uint64_t& token) override;

  int markState() override;
  int changedSinceMark(bool& changed) override;
  std::unique_ptr<SharedChangeCheck> sharedChangeCheck() override;
  ChangeCheck changeCheck() const override;

  bool locationReplaced() override;

  int loadAll(StoreRowSink& sink, StoreLoad& load) override;
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override;
  bool hasChangeLog() const override { return hasChangeLog_; }

  void setPatience(StorePatience patience) override;
  void abandonAfterFork() noexcept override;

  // The warm paths of the two checks of every lookup: they read SQLite's
  // shared memory or the clock and make no SQLite call, so that the fork
  // gate may let them by (ForkGatedStore.cpp). True when they answered;
  // false: the call itself is to be made.
  bool warmChangedSinceMark(bool& changed) const noexcept;
  bool warmLocationReplaced(bool& replaced) const noexcept;

 private:
  // How changedSinceMark() compares with what markState() recorded.
  enum class Mark {
    kToken,          // PRAGMA data_version alone
    kWalIndex,       // the WAL-index header, then the token on any doubt
    kChangeCounter,  // the database header, then the token on any doubt
  };

  // Whether the location still names the file this connection reads.
  enum class Location {
    kAsChecked,      // as the last look found it, or followed since
    kSqliteWriting,  // written in place while SQLite was seen writing it
    kReplaced,       // another file, or written over: for good
  };

  // What the last load that succeeded on a logged store read, and the file
  // then: for the check of writes that bypassed the log.
  struct LoadedState {
    std::uint64_t epoch = 0;
    std::uint64_t version = 0;
    ContentMarker marker;
  };

  int fail(int code, const std::string& reason) {
    error_ = reason;
    return code;
  }
  int failure(int otherwise) { return sqliteFailure(db_.get(), otherwise, error_); }

  // SqliteOpen.cpp
  int checkAtOpen();
  int checkShape();

  // SqliteStore.cpp
  template <typename Read>
  int withinRead(Read read);
  SqliteStatement prepareConfined(const std::string& sql, SqliteAuthorizer authorizer,
                                  void* context, const char** tail = nullptr);
  bool readsGroupColumns(const std::string& condition);
  int readGroups(sqlite3_stmt* stmt, std::list<SimGroup>& out);
  int budgetFailure(const StatementBudget& budget, int rc);

  // SqliteChangeCheck.cpp
  // A statement may start a read, which may open or close the WAL and with
  // it the shared memory: the mapping is looked up again after it.
  void connectionRead() { walIndex_ = nullptr; }
  bool walOpen();
  const volatile void* walIndex();
  ContentMarker contentMarker();

  // SqliteIdentity.cpp
  bool followWriteInPlace(const FileIdentity& now, const ContentMarker& marker);
  bool sqliteWriting();

  // SqliteLoads.cpp
  class OwnRead;
  sqlite3_stmt* loadStatement(SqliteLoadStatement which);
  template <typename Row>
  int stepRows(SqliteLoadStatement which, sqlite3_int64 since, const StatementBudget& budget,
               Row row);
  int loadRows(StoreRowSink& sink, StoreLoad& load, bool changesOnly, std::uint64_t epoch,
               std::uint64_t since);
  int readLogHeader(StoreLoad& load, const StatementBudget& budget);
  int changeSet(StoreRowSink& sink, const StoreLoad& load, std::uint64_t epoch, std::uint64_t since,
                const StatementBudget& budget, FullLoadReason& reason);
  int everythingReason(sqlite3_int64 after, const StatementBudget& budget, FullLoadReason& reason);

  SqliteDatabase db_;
  // Declared after db_: finalized before the connection closes.
  SqliteStatement loadStatements_[kLoadStatements];
  SqliteStatement dataVersion_;
  SqliteStatement journalMode_;
  SqliteStatement schemaVersion_;
  sqlite3_file* file_ = nullptr;  // SQLite's own handle of the database file
  std::string path_;
  std::string error_;
  bool inRead_ = false;
  bool releasePages_ = false;  // set by a full load, for its OwnRead
  bool hasChangeLog_ = false;
  // The schema cookie the shape was last checked at; none: to be checked.
  std::optional<sqlite3_int64> checkedSchemaVersion_;
  // Read by the busy handler at each wait.
  std::chrono::milliseconds lockWait_ = kSqliteLockWait;

  Mark mark_ = Mark::kToken;
  std::uint64_t markedDataVersion_ = 0;
  WalIndexState markedWal_;
  DatabaseHeaderState markedDatabase_;
  const volatile void* walIndex_ = nullptr;  // looked up once after each read

  FileIdentity identity_;
  Location location_ = Location::kAsChecked;
  std::chrono::steady_clock::time_point nextIdentityCheck_{};
  ContentMarker readMarker_;  // as the last read saw the file
  // At most as new as the open read's snapshot, for the unlogged-write check.
  ContentMarker snapshotMarker_;
  std::optional<LoadedState> loaded_;
};

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITESTOREIMPL_H_
