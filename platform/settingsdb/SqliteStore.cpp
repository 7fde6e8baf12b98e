// The SQLite reader's plain reads (the listing's and the tools'), and the
// factory.
#include "SqliteStore.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "SqliteStoreImpl.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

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

std::size_t assignColumn(sqlite3_stmt* stmt, int column, std::string& out) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return 0;
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
  out.assign(reinterpret_cast<const char*>(text), size);
  return size;
}

}  // namespace

int SqliteStore::beginRead() {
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
  const FileIdentity now = FileIdentity::of(path_);
  connectionRead();
  const ContentMarker marker = contentMarker();
  followWriteInPlace(now, marker);
  readMarker_ = marker;
  snapshotMarker_ = before.comparableWith(marker) ? before : marker;
  return kSettingDbOk;
}

void SqliteStore::endRead() {
  if (!inRead_) return;
  execSqlite(db_.get(), "ROLLBACK");
  inRead_ = false;
}

int SqliteStore::selectWhere(const std::string& condition, std::list<SimGroup>& out) {
  return withinRead([&] {
    const char* from = readsGroupColumns(condition) ? kJoinedFrom : kEntriesFirstFrom;
    const std::string sql = selectFrom(from) + " WHERE (" + condition + ")" + kJoinedOrder;
    const char* tail = nullptr;
    SqliteStatement stmt = prepareConfined(sql, confineToSettingsRead, nullptr, &tail);
    if (!stmt) return fail(kSettingDbRefused, sqlite3_errmsg(db_.get()));
    if (const char* problem = confinedStatementProblem(stmt.get(), tail)) {
      return fail(kSettingDbRefused, problem);
    }
    return readGroups(stmt.get(), out);
  });
}

int SqliteStore::selectAll(std::list<SimGroup>& out) {
  return withinRead([&] {
    SqliteStatement stmt =
        prepareConfined(selectFrom(kAllFrom) + kJoinedOrder, confineToSettingsRead, nullptr);
    if (!stmt) return failure(kSettingDbQueryFailed);
    return readGroups(stmt.get(), out);
  });
}

int SqliteStore::selectGroup(const std::string& path, std::list<SimGroup>& out) {
  return withinRead([&] {
    SqliteStatement stmt =
        prepareConfined(selectFrom(kAllFrom) + " WHERE tbl_setting_group.name = ?1" + kJoinedOrder,
                        confineToSettingsRead, nullptr);
    if (!stmt) return failure(kSettingDbQueryFailed);
    sqlite3_bind_text(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    return readGroups(stmt.get(), out);
  });
}

int SqliteStore::changeToken(std::uint64_t& token) {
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

void SqliteStore::setPatience(StorePatience patience) {
  lockWait_ = patience == StorePatience::kBrief
                  ? std::chrono::milliseconds(kBriefStoreWaitMilliseconds)
                  : kSqliteLockWait;
}

void SqliteStore::abandonAfterFork() noexcept {
  // The parent's connection: neither closed nor finalized here, since
  // SQLite would write or unlock through descriptors the parent shares.
  for (SqliteStatement& stmt : loadStatements_) (void)stmt.release();
  (void)dataVersion_.release();
  (void)journalMode_.release();
  (void)schemaVersion_.release();
  (void)db_.release();
  inRead_ = false;
}

template <typename Read>
int SqliteStore::withinRead(Read read) {
  if (inRead_) return read();
  int code = beginRead();
  if (code != kSettingDbOk) return code;
  code = read();
  endRead();
  return code;
}

SqliteStatement SqliteStore::prepareConfined(const std::string& sql, SqliteAuthorizer authorizer,
                                             void* context, const char** tail) {
  connectionRead();
  return oxilsettingsdb::prepareConfined(db_.get(), sql, authorizer, context, tail);
}

bool SqliteStore::readsGroupColumns(const std::string& condition) {
  connectionRead();
  return conditionReadsGroupColumns(db_.get(), condition);
}

int SqliteStore::budgetFailure(const StatementBudget& budget, int rc) {
  if ((rc & 0xFF) == SQLITE_INTERRUPT && budget.expired()) {
    return fail(kSettingDbQueryFailed, "the read took longer than its budget of " +
                                           std::to_string(kSqliteStatementBudget.count()) + " s");
  }
  return failure(kSettingDbQueryFailed);
}

int SqliteStore::readGroups(sqlite3_stmt* stmt, std::list<SimGroup>& out) {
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
  if (rc != SQLITE_DONE) return budgetFailure(budget, rc);
  out.splice(out.end(), groups);
  return kSettingDbOk;
}

void setSqliteReadBoundForTesting(std::size_t bytes) { g_readBound = bytes; }

int openSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                    std::string& error, StorePatience patience) {
  out.reset();
  std::unique_ptr<SqliteStore> store;
  const int code = SqliteStore::open(location, patience, store, error);
  if (code == kSettingDbOk) out = std::move(store);
  return code;
}

}  // namespace oxilsettingsdb
