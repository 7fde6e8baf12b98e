#include "SqliteStore.h"

#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "SqliteChangeCheck.h"
#include "SqliteConnection.h"
#include "SqliteHandles.h"
#include "SqliteLike.h"
#include "settingsdb/SettingDbCodes.h"

namespace OxilSetting {
namespace {

// How long one read statement may run before it fails.
constexpr auto kStatementBudget = std::chrono::seconds(10);
// What each row counts against the read bound besides its texts.
constexpr std::size_t kRowOverheadBytes = 64;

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

using Statement = SqliteStatement;
using Database = SqliteDatabase;
using Authorizer = int (*)(void*, int, const char*, const char*, const char*, const char*);

bool isSettingsTable(const char* table) {
  return table != nullptr && (sqlite3_stricmp(table, "tbl_setting_group") == 0 ||
                              sqlite3_stricmp(table, "tbl_setting_para") == 0);
}

// Conditions from outside may read the two settings tables and call plain
// functions, nothing more: no write, no schema, no pragma, no attach, no
// recursion that could run unbounded.
int confineToSettingsRead(void*, int action, const char* arg1, const char*, const char* dbName,
                          const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
      return SQLITE_OK;
    case SQLITE_READ:
      return isSettingsTable(arg1) && dbName != nullptr && std::strcmp(dbName, "main") == 0
                 ? SQLITE_OK
                 : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// Confines as confineToSettingsRead does, and notes whether a column of
// tbl_setting_group is read. A table in FROM whose columns go unread is
// reported once with an empty column name (and no database name): that
// reads nothing.
int confineNotingGroupReads(void* readsGroup, int action, const char* arg1, const char* arg2,
                            const char* dbName, const char* trigger) {
  if (action == SQLITE_READ && arg2 != nullptr && *arg2 == '\0') {
    return isSettingsTable(arg1) ? SQLITE_OK : SQLITE_DENY;
  }
  if (action == SQLITE_READ && arg1 != nullptr && sqlite3_stricmp(arg1, "tbl_setting_group") == 0) {
    *static_cast<bool*>(readsGroup) = true;
  }
  return confineToSettingsRead(nullptr, action, arg1, arg2, dbName, trigger);
}

bool onlyBlanks(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!std::strchr(" \t\r\n\f\v", *text)) return false;
  }
  return true;
}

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
  DatabaseHeaderState database;
  WalIndexState wal;
  bool operator==(const ContentMarker& o) const {
    return known && o.known && database == o.database && wal == o.wal;
  }
  bool operator!=(const ContentMarker& o) const { return !(*this == o); }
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
    const ContentMarker marker = contentMarker();
    if (now != identity_ && now.sameFile(identity_) && marker.known && marker != readMarker_) {
      identity_ = now;
    }
    readMarker_ = marker;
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
      // A second statement after the first is never run.
      if (tail != nullptr && !onlyBlanks(tail)) {
        return fail(kSettingDbRefused, "more than one statement");
      }
      if (!sqlite3_stmt_readonly(stmt.get())) return fail(kSettingDbRefused, "not a read");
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

  int changedSinceMark(bool& changed) override {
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

  bool locationReplaced() override {
    if (replaced_) return true;
    const auto now = coarseNow();
    if (now < nextIdentityCheck_) return false;
    nextIdentityCheck_ = now + kSqliteIdentityCheckInterval;
    const FileIdentity current = FileIdentity::of(path_);
    if (current == identity_) return false;
    if (current.sameFile(identity_)) {
      // The same file, written in place: by a commit or a checkpoint when
      // its header or WAL index moved since the last read, which SQLite's
      // next read then notices too (its page cache is dropped); by a copy
      // over it otherwise, which nothing else would notice. Read after the
      // stat: a copy over the file in between shows at the next look.
      const ContentMarker marker = contentMarker();
      if (marker.known && marker != readMarker_) {
        identity_ = current;
        return false;
      }
    }
    replaced_ = true;
    return true;
  }

  void abandonAfterFork() noexcept override {
    // The parent's connection: neither closed nor finalized here, since
    // SQLite would write or unlock through descriptors the parent shares.
    (void)dataVersion_.release();
    (void)journalMode_.release();
    (void)schemaVersion_.release();
    (void)db_.release();
    inRead_ = false;
  }

  const char* changeCheckKind() const override {
    switch (markKind_) {
      case MarkKind::kWalIndex:
        return "WAL index";
      case MarkKind::kChangeCounter:
        return "change counter";
      case MarkKind::kToken:
        break;
    }
    return "data_version";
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
    const int shape = checkSqliteSettingsSchema(db_.get(), error_);
    if (shape != kSettingDbOk) return shape;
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

  ContentMarker contentMarker() {
    ContentMarker marker;
    marker.known = readDatabaseHeaderState(file_, marker.database);
    if (const volatile void* index = walIndex()) {
      marker.known = marker.known && readWalIndexState(index, marker.wal);
    }
    return marker;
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

  Statement prepareConfined(const std::string& sql, Authorizer authorizer, void* context,
                            const char** tail = nullptr) {
    connectionRead();
    sqlite3_set_authorizer(db_.get(), authorizer, context);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size() + 1), &raw, tail);
    sqlite3_set_authorizer(db_.get(), nullptr, nullptr);
    return Statement(raw);
  }

  // Whether `condition` reads any column of tbl_setting_group, as a trial
  // statement that is prepared and never run tells. A condition that does
  // not even prepare counts as reading one; the real statement then refuses
  // it.
  bool readsGroupColumns(const std::string& condition) {
    bool readsGroup = false;
    const Statement trial = prepareConfined(
        "SELECT 1 FROM tbl_setting_group, tbl_setting_para WHERE (" + condition + ")",
        confineNotingGroupReads, &readsGroup);
    return !trial || readsGroup;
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
    std::size_t loaded = 0;
    sqlite3_int64 current = 0;
    int rc;
    const StatementBudget budget(db_.get());
    // Each value is written once, straight from SQLite's buffer into the
    // string that keeps it.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
      loaded += kRowOverheadBytes;
      if (groups.empty() || id != current) {
        current = id;
        SimGroup& group = groups.emplace_back();
        group.groupId = std::to_string(id);
        loaded += assignColumn(stmt, 1, group.groupPath);
      }
      if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) {
        SimPara& para = groups.back().params.emplace_back();
        loaded += assignColumn(stmt, 2, para.name);
        loaded += assignColumn(stmt, 3, para.value);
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
  Statement dataVersion_;
  Statement journalMode_;
  Statement schemaVersion_;
  sqlite3_file* file_ = nullptr;  // SQLite's own handle of the database file
  std::string path_;
  std::string error_;
  bool inRead_ = false;
  bool shapeChecked_ = false;
  sqlite3_int64 checkedSchemaVersion_ = 0;

  MarkKind markKind_ = MarkKind::kToken;
  WalIndexState markedWal_;
  DatabaseHeaderState markedDatabase_;
  const volatile void* walIndex_ = nullptr;

  FileIdentity identity_;
  ContentMarker readMarker_;  // as the last read saw the file
  std::chrono::steady_clock::time_point nextIdentityCheck_{};
  bool replaced_ = false;
};

}  // namespace

void setSqliteReadBoundForTesting(std::size_t bytes) { g_readBound = bytes; }

int openSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                    std::string& error) {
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
  code = store->checkAtOpen();
  if (code != kSettingDbOk) {
    error = store->lastError();
    return code;
  }
  out = std::move(store);
  return kSettingDbOk;
}

}  // namespace OxilSetting
