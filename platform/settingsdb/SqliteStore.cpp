#include "SqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ForkGate.h"
#include "SqliteChangeCheck.h"
#include "SqliteConnection.h"
#include "SqliteCriteria.h"
#include "SqliteHandles.h"
#include "SqliteLike.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

// How long one read statement may run before it fails.
constexpr auto kStatementBudget = std::chrono::seconds(10);

// What a block of `bytes` takes from glibc's malloc: a chunk with its size
// word, in steps of 16 bytes and at least 32.
constexpr std::size_t heapCost(std::size_t bytes) {
  return std::max<std::size_t>(32, (bytes + sizeof(std::size_t) + 15) & ~std::size_t{15});
}
// What a std::string of `size` bytes takes beyond itself: nothing within its
// small-string capacity, else its buffer (assigned once, so of that size).
std::size_t stringCost(std::size_t size) {
  static const std::size_t small = std::string().capacity();
  return size <= small ? 0 : heapCost(size + 1);
}
// A node of std::list: the value and two links.
constexpr std::size_t kGroupNodeCost = heapCost(sizeof(SimGroup) + 2 * sizeof(void*));
constexpr std::size_t kEntryNodeCost = heapCost(sizeof(SimPara) + 2 * sizeof(void*));

// The loads' statements: their own, never a condition from outside.
enum LoadStatement {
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

// Resets a statement on every way out, so that none keeps the read open.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

std::atomic<std::size_t> g_readBound{kSqliteReadBound};

// The groups are read in id order, each with its entries through the
// (group_id, id) index, so that rows come out already in the order asked
// for. NOT INDEXED keeps the planner from range-scanning the name index for
// a LIKE prefix, which visits groups out of id order and sorts every row.
constexpr char kJoinedFrom[] =
    " FROM tbl_setting_group NOT INDEXED JOIN tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
// For a condition on the entries alone: the entries scanned in id order,
// each match's group fetched by its id, and only the matching rows sorted.
constexpr char kEntriesFirstFrom[] =
    " FROM tbl_setting_para CROSS JOIN tbl_setting_group "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
// Groups without entries appear too, with a NULL entry name.
constexpr char kAllFrom[] =
    " FROM tbl_setting_group LEFT JOIN tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
constexpr char kJoinedOrder[] = " ORDER BY tbl_setting_group.id, tbl_setting_para.id";

std::string selectFrom(const char* from) {
  return std::string("SELECT ") + kSqliteSelectColumns + from;
}

// Whether the rollback journal at `path` holds a transaction: it starts with
// the journal header's magic. SQLite takes no lock on a journal, so our own
// descriptor on it drops none.
bool journalInUse(const std::string& path) {
  constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[sizeof kJournalMagic] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kJournalMagic, sizeof head) == 0;
}

using Statement = SqliteStatement;
using Database = SqliteDatabase;
std::chrono::steady_clock::time_point coarseNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

// What SQLite's reads compare to tell that the file changed: the database
// header (rollback journal), and the WAL index with the checkpoint's
// progress (WAL).
struct ContentMarker {
  bool known = false;
  bool walKnown = false;
  DatabaseHeaderState database;
  WalIndexState wal;

  // Whether the database file, seen changed since `before`, was written by
  // SQLite itself as its readers follow it, rather than written over. In
  // WAL mode only a checkpoint writes the file, and it moves the
  // checkpoint's progress or starts the WAL anew (new salts); a copy over
  // the file moves neither, and SQLite, which trusts the WAL index, would
  // never notice it. With a rollback journal SQLite reads anew when bytes
  // 24..39 of the header (change counter, size, freelist) moved, which every
  // commit does.
  bool explainsFileChangeSince(const ContentMarker& before) const {
    if (!known || !before.known) return false;
    if (walKnown && before.walKnown) {
      return wal.backfill != before.wal.backfill ||
             wal.backfillAttempted != before.wal.backfillAttempted ||
             wal.header[8] != before.wal.header[8] || wal.header[9] != before.wal.header[9];
    }
    return !std::equal(database.bytes.begin() + 6, database.bytes.end(),
                       before.database.bytes.begin() + 6);
  }

  // Whether a transaction committed data since `before`, checkpoints not
  // counted: in WAL mode frames were added to the same WAL, or a WAL started
  // anew holds some (a checkpoint that truncates the WAL starts it anew
  // empty); with a rollback journal the header's change counter, size or
  // freelist moved. A switch of journal mode counts; a marker not read does
  // not: that doubt is the log's to settle.
  bool dataWrittenSince(const ContentMarker& before) const {
    if (!known || !before.known) return false;
    if (walKnown != before.walKnown) return true;
    if (walKnown) {
      constexpr int kMaxFrame = 4;
      const bool sameWal =
          wal.header[8] == before.wal.header[8] && wal.header[9] == before.wal.header[9];
      return sameWal ? wal.header[kMaxFrame] != before.wal.header[kMaxFrame]
                     : wal.header[kMaxFrame] != 0;
    }
    return explainsFileChangeSince(before);
  }

  // Whether the two were read in the same journal mode, so that they compare.
  bool comparableWith(const ContentMarker& other) const {
    return known && other.known && walKnown == other.walKnown;
  }
};

// Holds a statement to its time budget while it lives, and takes the
// handler off again on every way out, since the handler points at it.
class StatementBudget {
 public:
  explicit StatementBudget(sqlite3* db) : db_(db) {
    sqlite3_progress_handler(db_, 1000, stopPastDeadline, &deadline_);
  }
  ~StatementBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  StatementBudget(const StatementBudget&) = delete;
  StatementBudget& operator=(const StatementBudget&) = delete;
  bool expired() const { return std::chrono::steady_clock::now() > deadline_; }

 private:
  static int stopPastDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
  }

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + kStatementBudget;
};

class SqliteStore final : public SettingsStore {
 public:
  SqliteStore(Database db, std::string path, FileIdentity identity)
      : db_(std::move(db)), path_(std::move(path)), identity_(identity) {
    sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file_);
    setSqliteLockWait(db_.get(), &lockWait_);
  }
  ~SqliteStore() override { endRead(); }

  // The first read: the shape of the store, and what it looks like now.
  int checkAtOpen() {
    int code = beginRead();
    if (code != kSettingDbOk) return code;
    endRead();
    return kSettingDbOk;
  }

  const std::string& lastError() const override { return error_; }

  int beginRead() override {
    if (inRead_) return fail(kSettingDbQueryFailed, "a read is already open on this connection");
    connectionRead();
    // Looked at before the snapshot is taken, so that it can only be older
    // than the snapshot: a commit in between can cost a needless full load
    // later, never a missed write.
    const ContentMarker before = contentMarker();
    connectionRead();
    if (execSqlite(db_.get(), "BEGIN") != SQLITE_OK) return failure(kSettingDbQueryFailed);
    inRead_ = true;
    int code;
    {
      // A crafted schema could take long to read too.
      const StatementBudget budget(db_.get());
      code = checkShape();
    }
    if (code != kSettingDbOk) {
      endRead();
      return code;
    }
    // What this read's snapshot was checked against, for locationReplaced().
    // A file written in place since the last read is this read's to follow
    // when SQLite noticed it too (the marker moved); then its new size and
    // times are no replacement.
    const FileIdentity now = FileIdentity::of(path_);
    connectionRead();
    const ContentMarker marker = contentMarker();
    if (now != identity_ && now.sameFile(identity_) &&
        marker.explainsFileChangeSince(readMarker_)) {
      identity_ = now;
      writingSeen_ = false;
    }
    readMarker_ = marker;
    snapshotMarker_ = before.comparableWith(marker) ? before : marker;
    return kSettingDbOk;
  }

  void endRead() override {
    if (!inRead_) return;
    execSqlite(db_.get(), "ROLLBACK");
    inRead_ = false;
  }

  int selectWhere(const std::string& condition, std::list<SimGroup>& out) override {
    return withinRead([&] {
      const char* from = readsGroupColumns(condition) ? kJoinedFrom : kEntriesFirstFrom;
      const std::string sql = selectFrom(from) + " WHERE (" + condition + ")" + kJoinedOrder;
      const char* tail = nullptr;
      Statement stmt = prepareConfined(sql, confineToSettingsRead, nullptr, &tail);
      if (!stmt) return fail(kSettingDbRefused, sqlite3_errmsg(db_.get()));
      if (const char* problem = confinedStatementProblem(stmt.get(), tail)) {
        return fail(kSettingDbRefused, problem);
      }
      return readGroups(stmt.get(), out);
    });
  }

  int selectAll(std::list<SimGroup>& out) override {
    return withinRead([&] {
      Statement stmt =
          prepareConfined(selectFrom(kAllFrom) + kJoinedOrder, confineToSettingsRead, nullptr);
      if (!stmt) return failure(kSettingDbQueryFailed);
      return readGroups(stmt.get(), out);
    });
  }

  int selectGroup(const std::string& path, std::list<SimGroup>& out) override {
    return withinRead([&] {
      Statement stmt = prepareConfined(
          selectFrom(kAllFrom) + " WHERE tbl_setting_group.name = ?1" + kJoinedOrder,
          confineToSettingsRead, nullptr);
      if (!stmt) return failure(kSettingDbQueryFailed);
      sqlite3_bind_text(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      return readGroups(stmt.get(), out);
    });
  }

  int changeToken(std::uint64_t& token) override {
    connectionRead();
    if (!dataVersion_) dataVersion_ = prepareSqlite(db_.get(), "PRAGMA data_version");
    if (!dataVersion_) return failure(kSettingDbQueryFailed);
    sqlite3_stmt* stmt = dataVersion_.get();
    const int rc = sqlite3_step(stmt);
    const bool ok = rc == SQLITE_ROW;
    if (ok) token = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    const int code = ok ? kSettingDbOk : failure(kSettingDbQueryFailed);
    sqlite3_reset(stmt);
    return code;
  }

  int markState() override {
    if (inRead_) return fail(kSettingDbQueryFailed, "markState() inside a read");
    // The exact token first: its read may open or close the WAL.
    const int code = changeToken(markedToken_);
    if (code != kSettingDbOk) return code;
    markKind_ = MarkKind::kToken;
    if (const volatile void* index = walIndex()) {
      if (readWalIndexState(index, markedWal_)) markKind_ = MarkKind::kWalIndex;
    } else if (!walOpen() && readDatabaseHeaderState(file_, markedDatabase_) &&
               markedDatabase_.rollbackJournal()) {
      markKind_ = MarkKind::kChangeCounter;
    }
    return kSettingDbOk;
  }

  // The warm checks read SQLite's shared memory or the clock, outside any
  // SQLite call, so they pass the fork gate by; what may call into SQLite
  // passes through it.
  int changedSinceMark(bool& changed) override {
    if (markKind_ == MarkKind::kWalIndex && walIndex_ != nullptr) {
      WalIndexState now;
      if (readWalIndexState(walIndex_, now)) {
        changed = now.header != markedWal_.header;
        return kSettingDbOk;
      }
    }
    const ForkGate::Scope gate;
    switch (markKind_) {
      case MarkKind::kWalIndex: {
        // The mapping stays valid until the connection's next statement;
        // after one, the WAL may have been closed.
        if (walIndex_ == nullptr && !walOpen()) {
          changed = true;  // the store left WAL mode
          return kSettingDbOk;
        }
        WalIndexState now;
        if (readWalIndexState(walIndex(), now)) {
          changed = now.header != markedWal_.header;
          return kSettingDbOk;
        }
        break;
      }
      case MarkKind::kChangeCounter: {
        // A switch to WAL mode shows here too, in the version bytes.
        DatabaseHeaderState now;
        if (readDatabaseHeaderState(file_, now)) {
          changed = now != markedDatabase_;
          return kSettingDbOk;
        }
        break;
      }
      case MarkKind::kToken:
        break;
    }
    std::uint64_t token = 0;
    const int code = changeToken(token);
    if (code == kSettingDbOk) changed = token != markedToken_;
    return code;
  }

  std::unique_ptr<SharedChangeCheck> sharedChangeCheck() override {
    if (replaced_) return nullptr;
    const ForkGate::Scope gate;
    switch (markKind_) {
      case MarkKind::kWalIndex:
        return sharedWalIndexCheck(walIndex(), markedWal_, path_, identity_,
                                   kSqliteIdentityCheckInterval);
      case MarkKind::kChangeCounter:
        return sharedHeaderCheck(file_, markedDatabase_, path_, identity_,
                                 kSqliteIdentityCheckInterval);
      case MarkKind::kToken:
        break;
    }
    return nullptr;
  }

  bool locationReplaced() override {
    if (replaced_) return true;
    const auto now = coarseNow();
    if (now < nextIdentityCheck_) return false;
    const ForkGate::Scope gate;
    nextIdentityCheck_ = now + kSqliteIdentityCheckInterval;
    const FileIdentity current = FileIdentity::of(path_);
    if (current == identity_) return false;
    if (current.sameFile(identity_)) {
      // The same file, written in place: by a commit or a checkpoint when
      // the store's own evidence says so, which SQLite's next read then
      // follows too; by a copy over it otherwise, which nothing else would
      // notice. Read after the stat: a copy over the file in between shows
      // at the next look.
      if (contentMarker().explainsFileChangeSince(readMarker_)) {
        identity_ = current;
        writingSeen_ = false;
        return false;
      }
      // With a rollback journal a long transaction writes the file before
      // it commits, under its lock, and a crashed one leaves its journal:
      // SQLite's own writing, which its next read follows (or rolls back).
      // Looked at again until the writing ends; a transaction rolled back
      // leaves the file as it was, under new times.
      if (sqliteWriting()) {
        writingSeen_ = true;
        return false;
      }
      if (writingSeen_) {
        identity_ = current;
        writingSeen_ = false;
        return false;
      }
    }
    replaced_ = true;
    return true;
  }

  int loadAll(StoreRowSink& sink, StoreLoad& load) override {
    return loadRows(sink, load, false, 0, 0);
  }

  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override {
    return loadRows(sink, load, true, epoch, since);
  }

  bool hasChangeLog() const override { return hasChangeLog_; }

  void setPatience(StorePatience patience) override {
    lockWait_ = patience == StorePatience::kBrief
                    ? std::chrono::milliseconds(kBriefStoreWaitMilliseconds)
                    : kSqliteLockWait;
  }

  void abandonAfterFork() noexcept override {
    // The parent's connection: neither closed nor finalized here, since
    // SQLite would write or unlock through descriptors the parent shares.
    for (Statement& stmt : loadStatements_) (void)stmt.release();
    (void)dataVersion_.release();
    (void)journalMode_.release();
    (void)schemaVersion_.release();
    (void)db_.release();
    inRead_ = false;
  }

  ChangeCheck changeCheck() const override {
    switch (markKind_) {
      case MarkKind::kWalIndex:
        return ChangeCheck::kWalIndex;
      case MarkKind::kChangeCounter:
        return ChangeCheck::kChangeCounter;
      case MarkKind::kToken:
        break;
    }
    return ChangeCheck::kDataVersion;
  }

 private:
  enum class MarkKind { kToken, kWalIndex, kChangeCounter };

  int fail(int code, const std::string& reason) {
    error_ = reason;
    return code;
  }
  int failure(int otherwise) { return sqliteFailure(db_.get(), otherwise, error_); }

  // BEGIN defers the snapshot to the first read: the schema cookie's read
  // takes it, so the shape checked is the shape of what is read. The shape
  // is checked again whenever the cookie moved, as SQLite itself reads its
  // schema again then.
  int checkShape() {
    if (!schemaVersion_) schemaVersion_ = prepareSqlite(db_.get(), "PRAGMA main.schema_version");
    if (!schemaVersion_) return failure(kSettingDbNotSettingsDb);
    const int rc = sqlite3_step(schemaVersion_.get());
    const sqlite3_int64 version =
        rc == SQLITE_ROW ? sqlite3_column_int64(schemaVersion_.get(), 0) : 0;
    const int code = rc == SQLITE_ROW ? kSettingDbOk : failure(kSettingDbNotSettingsDb);
    sqlite3_reset(schemaVersion_.get());
    if (code != kSettingDbOk) return code;
    if (shapeChecked_ && version == checkedSchemaVersion_) return kSettingDbOk;
    shapeChecked_ = false;
    hasChangeLog_ = false;
    bool logged = false;
    const int shape = checkSqliteSettingsSchema(db_.get(), error_, logged);
    if (shape != kSettingDbOk) return shape;
    hasChangeLog_ = logged;
    shapeChecked_ = true;
    checkedSchemaVersion_ = version;
    return kSettingDbOk;
  }

  // A statement may start a read, which may open or close the WAL and with
  // it the shared memory: the mapping is looked up again after it.
  void connectionRead() { walIndex_ = nullptr; }

  // Whether the connection has the WAL open now: the journal mode its pager
  // is in, which PRAGMA journal_mode reports without reading the file.
  bool walOpen() {
    if (!journalMode_) journalMode_ = prepareSqlite(db_.get(), "PRAGMA main.journal_mode");
    if (!journalMode_) return false;
    bool wal = false;
    if (sqlite3_step(journalMode_.get()) == SQLITE_ROW) {
      const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(journalMode_.get(), 0));
      wal = mode != nullptr && std::strcmp(mode, "wal") == 0;
    }
    sqlite3_reset(journalMode_.get());
    return wal;
  }

  // The connection's mapping of the WAL index, looked up once after each read.
  const volatile void* walIndex() {
    if (walIndex_ == nullptr && walOpen()) walIndex_ = sqliteWalIndex(file_);
    return walIndex_;
  }

  // Whether SQLite is writing the file in place now: a connection holds a
  // write lock on it (asked through SQLite's own handle, so no descriptor
  // of ours on the store can drop this process's locks), or a journal that
  // a transaction is writing or left behind is there. A journal kept
  // between transactions (journal_mode PERSIST, TRUNCATE) has no header
  // then, and does not count.
  bool sqliteWriting() {
    int reserved = 0;
    if (file_ != nullptr && file_->pMethods != nullptr &&
        file_->pMethods->xCheckReservedLock(file_, &reserved) == SQLITE_OK && reserved != 0) {
      return true;
    }
    return journalInUse(path_ + "-journal");
  }

  ContentMarker contentMarker() {
    ContentMarker marker;
    marker.known = readDatabaseHeaderState(file_, marker.database);
    if (const volatile void* index = walIndex()) {
      marker.walKnown = readWalIndexState(index, marker.wal);
      marker.known = marker.known && marker.walKnown;
    }
    return marker;
  }

  // Ends a read that a load began for itself, on every way out.
  class OwnRead {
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

  sqlite3_stmt* loadStatement(LoadStatement which) {
    Statement& stmt = loadStatements_[which];
    if (!stmt) stmt = prepareSqlite(db_.get(), kLoadSql[which]);
    return stmt.get();
  }

  // Steps `which` (bound to `since` when it takes it), handing each row to
  // `row`; a row refused is the reader's bound.
  template <typename Row>
  int stepRows(LoadStatement which, sqlite3_int64 since, const StatementBudget& budget, Row row) {
    sqlite3_stmt* stmt = loadStatement(which);
    if (stmt == nullptr) return failure(kSettingDbQueryFailed);
    const ResetOnExit reset(stmt);
    if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_int64(stmt, 1, since);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!row(stmt)) {
        return fail(kSettingDbTooLarge, "the store holds more than the reader loads");
      }
    }
    if (rc == SQLITE_DONE) return kSettingDbOk;
    if ((rc & 0xFF) == SQLITE_INTERRUPT && budget.expired()) {
      return fail(kSettingDbQueryFailed, "the read took longer than its budget of " +
                                             std::to_string(kStatementBudget.count()) + " s");
    }
    return failure(kSettingDbQueryFailed);
  }

  static bool groupRow(StoreRowSink& sink, sqlite3_stmt* stmt) {
    return sink.group(sqlite3_column_int64(stmt, 0), textColumn(stmt, 1));
  }
  static bool entryRow(StoreRowSink& sink, sqlite3_stmt* stmt) {
    return sink.entry(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                      textColumn(stmt, 2), textColumn(stmt, 3));
  }

  // One read for the whole load: the log's header, then either the groups
  // changed after `since` and their rows, or every row.
  int loadRows(StoreRowSink& sink, StoreLoad& load, bool changesOnly, std::uint64_t epoch,
               std::uint64_t since) {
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
    loadedKnown_ = code == kSettingDbOk && load.logged;
    if (loadedKnown_) {
      loadedEpoch_ = load.epoch;
      loadedVersion_ = load.version;
      loadedMarker_ = snapshotMarker_;
    }
    return code;
  }

  // The log's version row, when the store keeps the log.
  int readLogHeader(StoreLoad& load, const StatementBudget& budget) {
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
  int changeSet(StoreRowSink& sink, const StoreLoad& load, std::uint64_t epoch, std::uint64_t since,
                const StatementBudget& budget, FullLoadReason& reason) {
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
      const bool unlogged = loadedKnown_ && loadedEpoch_ == epoch && loadedVersion_ == since &&
                            snapshotMarker_.dataWrittenSince(loadedMarker_);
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
  int everythingReason(sqlite3_int64 after, const StatementBudget& budget, FullLoadReason& reason) {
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

  template <typename Read>
  int withinRead(Read read) {
    if (inRead_) return read();
    int code = beginRead();
    if (code != kSettingDbOk) return code;
    code = read();
    endRead();
    return code;
  }

  Statement prepareConfined(const std::string& sql, SqliteAuthorizer authorizer, void* context,
                            const char** tail = nullptr) {
    connectionRead();
    return oxilsettingsdb::prepareConfined(db_.get(), sql, authorizer, context, tail);
  }

  bool readsGroupColumns(const std::string& condition) {
    connectionRead();
    return conditionReadsGroupColumns(db_.get(), condition);
  }

  static std::size_t assignColumn(sqlite3_stmt* stmt, int column, std::string& out) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return 0;
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
    out.assign(reinterpret_cast<const char*>(text), size);
    return size;
  }

  int readGroups(sqlite3_stmt* stmt, std::list<SimGroup>& out) {
    const std::size_t bound = g_readBound.load(std::memory_order_relaxed);
    std::list<SimGroup> groups;
    // What the list takes from the heap as built: its nodes and the
    // strings' buffers beyond their small-string capacity.
    std::size_t loaded = 0;
    sqlite3_int64 current = 0;
    int rc;
    const StatementBudget budget(db_.get());
    // Each value is written once, straight from SQLite's buffer into the
    // string that keeps it.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
      if (groups.empty() || id != current) {
        current = id;
        SimGroup& group = groups.emplace_back();
        group.groupId = std::to_string(id);
        loaded += kGroupNodeCost + stringCost(group.groupId.size()) +
                  stringCost(assignColumn(stmt, 1, group.groupPath));
      }
      if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) {
        SimPara& para = groups.back().params.emplace_back();
        loaded += kEntryNodeCost + stringCost(assignColumn(stmt, 2, para.name)) +
                  stringCost(assignColumn(stmt, 3, para.value));
      }
      if (loaded > bound) {
        return fail(kSettingDbTooLarge, "the store holds more than a reader loads (" +
                                            std::to_string(bound) + " bytes in one read)");
      }
    }
    if (rc != SQLITE_DONE) {
      if ((rc & 0xFF) == SQLITE_INTERRUPT && budget.expired()) {
        return fail(kSettingDbQueryFailed, "the read took longer than its budget of " +
                                               std::to_string(kStatementBudget.count()) + " s");
      }
      return failure(kSettingDbQueryFailed);
    }
    out.splice(out.end(), groups);
    return kSettingDbOk;
  }

  Database db_;
  // Declared after db_: finalized before the connection closes.
  Statement loadStatements_[kLoadStatements];
  Statement dataVersion_;
  Statement journalMode_;
  Statement schemaVersion_;
  sqlite3_file* file_ = nullptr;  // SQLite's own handle of the database file
  std::string path_;
  std::string error_;
  bool inRead_ = false;
  bool shapeChecked_ = false;
  bool releasePages_ = false;  // set by a full load, for its OwnRead
  bool hasChangeLog_ = false;
  sqlite3_int64 checkedSchemaVersion_ = 0;
  // Read by the busy handler at each wait.
  std::chrono::milliseconds lockWait_ = kSqliteLockWait;

  MarkKind markKind_ = MarkKind::kToken;
  WalIndexState markedWal_;
  DatabaseHeaderState markedDatabase_;
  const volatile void* walIndex_ = nullptr;

  FileIdentity identity_;
  ContentMarker readMarker_;  // as the last read saw the file
  bool writingSeen_ = false;  // SQLite was seen writing the file in place since identity_
  // At most as new as the open read's snapshot, for the unlogged-write check.
  ContentMarker snapshotMarker_;
  // The last load that succeeded: the log's state it read, and the file then.
  bool loadedKnown_ = false;
  std::uint64_t loadedEpoch_ = 0;
  std::uint64_t loadedVersion_ = 0;
  ContentMarker loadedMarker_;
  std::chrono::steady_clock::time_point nextIdentityCheck_{};
  bool replaced_ = false;
};

}  // namespace

void setSqliteReadBoundForTesting(std::size_t bytes) { g_readBound = bytes; }

int openSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                    std::string& error, StorePatience patience) {
  out.reset();
  error.clear();
  const std::string path = sqliteFileName(location);
  // Taken before the open: a file swapped in between then only costs one
  // needless reopen, never a connection that stays on a stale file.
  FileIdentity identity;
  int code = checkSqliteFile(path, /*mayBeMissing=*/false, identity, error);
  if (code != kSettingDbOk) return code;
  Database db;
  code = openSqliteConnection(path, SQLITE_OPEN_READONLY, db, error);
  if (code != kSettingDbOk) return code;
  if (installSqliteLike(db.get()) != SQLITE_OK) {
    return sqliteFailure(db.get(), kSettingDbCannotOpen, error);
  }
  auto store = std::make_unique<SqliteStore>(std::move(db), path, identity);
  store->setPatience(patience);
  code = store->checkAtOpen();
  if (code != kSettingDbOk) {
    error = store->lastError();
    return code;
  }
  out = std::move(store);
  return kSettingDbOk;
}

}  // namespace oxilsettingsdb
