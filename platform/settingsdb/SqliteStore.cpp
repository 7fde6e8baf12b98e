#include "settingsdb/SqliteStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SqliteHandles.h"

namespace OxilSetting {
namespace {

// How long a reader waits for a writer's lock, and how long one confined
// statement may run, before the read fails.
constexpr int kBusyTimeoutMs = 2000;
constexpr auto kStatementBudget = std::chrono::seconds(10);

// The groups are read in id order, each with its entries through the
// (group_id, id) index, so that rows come out already in the order asked
// for. NOT INDEXED keeps the planner from range-scanning the name index for
// a LIKE prefix: that visits groups out of id order and sorts every row.
constexpr char kJoinedSelect[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM tbl_setting_group NOT INDEXED JOIN tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
// For a condition on the entries alone: the entries scanned in id order, each
// match's group fetched by its id, and only the matching rows sorted. The
// agent query names two entry names out of every group's entries, so this
// reads each entry once instead of every group's entries through the index.
constexpr char kEntriesFirstSelect[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM tbl_setting_para CROSS JOIN tbl_setting_group "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";
constexpr char kJoinedOrder[] = " ORDER BY tbl_setting_group.id, tbl_setting_para.id";
// Groups without entries appear too, with a NULL entry name.
constexpr char kAllSelect[] =
    "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
    "tbl_setting_para.value FROM tbl_setting_group LEFT JOIN tbl_setting_para "
    "ON tbl_setting_para.group_id = tbl_setting_group.id";

using Statement = SqliteStatement;
using Database = SqliteDatabase;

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

bool isPlainAsciiLikePattern(std::string_view pattern) {
  for (const char c : pattern) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet >= 0x80 || c == '_') return false;
  }
  return true;
}

// The same pattern for GLOB, which SQLite matches case-sensitively with the
// same engine as its LIKE: '%' and '_' become '*' and '?', and GLOB's own
// wildcards, taken literally by LIKE, become one-character sets.
std::string globOf(std::string_view pattern) {
  std::string glob;
  glob.reserve(pattern.size() + 8);
  for (const char c : pattern) {
    switch (c) {
      case '%':
        glob += '*';
        break;
      case '_':
        glob += '?';
        break;
      case '*':
        glob += "[*]";
        break;
      case '?':
        glob += "[?]";
        break;
      case '[':
        glob += "[[]";
        break;
      default:
        glob += c;
    }
  }
  return glob;
}

// A LIKE pattern made ready once per statement. A pattern of ASCII octets
// whose only wildcard is '%' matches by its literal runs: the first at the
// start, the last at the end, the others in order between. That is what
// SQLite's LIKE does for such a pattern, since an ASCII octet always starts
// a character of its own, so comparing octets is comparing characters. Any
// other pattern goes to SQLite's own matcher as the equivalent GLOB pattern.
class LikePattern {
 public:
  explicit LikePattern(std::string_view pattern) : plain_(isPlainAsciiLikePattern(pattern)) {
    if (!plain_) {
      glob_ = globOf(pattern);
      return;
    }
    const std::size_t first = pattern.find('%');
    wildcard_ = first != std::string_view::npos;
    if (!wildcard_) {
      prefix_ = pattern;
      return;
    }
    const std::size_t last = pattern.rfind('%');
    prefix_ = pattern.substr(0, first);
    suffix_ = pattern.substr(last + 1);
    std::string_view runs = pattern.substr(first + 1, last - first);
    while (!runs.empty()) {
      const std::size_t end = runs.find('%');
      if (end != 0) middle_.emplace_back(runs.substr(0, end));
      if (end == std::string_view::npos) break;
      runs.remove_prefix(end + 1);
    }
  }

  bool matches(const char* text) const {
    if (!plain_) return sqlite3_strglob(glob_.c_str(), text) == 0;
    const std::string_view t(text);
    if (!wildcard_) return t == prefix_;
    if (t.size() < prefix_.size() + suffix_.size()) return false;
    if (t.compare(0, prefix_.size(), prefix_) != 0) return false;
    if (t.compare(t.size() - suffix_.size(), suffix_.size(), suffix_) != 0) return false;
    std::string_view rest = t.substr(prefix_.size(), t.size() - prefix_.size() - suffix_.size());
    for (const std::string& run : middle_) {
      const std::size_t at = rest.find(run);
      if (at == std::string_view::npos) return false;
      rest.remove_prefix(at + run.size());
    }
    return true;
  }

  static void destroy(void* pattern) { delete static_cast<LikePattern*>(pattern); }

 private:
  bool plain_;
  bool wildcard_ = false;
  std::string glob_;
  std::string prefix_;
  std::string suffix_;
  std::vector<std::string> middle_;
};

// text LIKE pattern (no ESCAPE), case-sensitive, with the results of
// SQLite's own. Its matcher costs several hundred instructions per row for a
// pattern such as '/oxil/%/sac/%/', which the listing's service query tests
// on every group; here the pattern is made ready once per statement.
void likeFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  // Both sides are read up to their first NUL, and NULL on either side gives
  // NULL, as SQLite's LIKE does.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (const auto* ready = static_cast<const LikePattern*>(sqlite3_get_auxdata(context, 0))) {
    if (text != nullptr) sqlite3_result_int(context, ready->matches(text) ? 1 : 0);
    return;
  }
  sqlite3* db = sqlite3_context_db_handle(context);
  if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (pattern == nullptr || text == nullptr) return;
  std::unique_ptr<LikePattern> made;
  try {
    made = std::make_unique<LikePattern>(pattern);
  } catch (const std::bad_alloc&) {
    // Nothing may unwind through SQLite.
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_int(context, made->matches(text) ? 1 : 0);
  // Kept for the next rows while the pattern stays the same; SQLite destroys
  // it when it cannot keep it.
  sqlite3_set_auxdata(context, 0, made.release(), LikePattern::destroy);
}

bool onlyBlanks(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!std::strchr(" \t\r\n\f\v", *text)) return false;
  }
  return true;
}

// Which file a path names: the same path may come to name another file when
// one is renamed over it or it is deleted and written anew.
struct FileIdentity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;

  static FileIdentity of(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino};
  }
  bool operator==(const FileIdentity& other) const {
    return known && other.known && device == other.device && inode == other.inode;
  }
};

class SqliteStore final : public SettingsStore {
 public:
  SqliteStore(Database db, std::string path, FileIdentity opened)
      : db_(std::move(db)), path_(std::move(path)), opened_(opened) {}
  ~SqliteStore() override { endRead(); }

  int checkSchema() {
    // Stepping a read of the schema is also the first read of the file, so
    // an empty, foreign or corrupt file is caught here.
    for (const char* probe : {"SELECT id, name FROM tbl_setting_group LIMIT 0",
                              "SELECT id, group_id, name, value FROM tbl_setting_para LIMIT 0"}) {
      Statement stmt = prepare(probe);
      if (!stmt) return sqliteFailureCode(kSettingDbNotSettingsDb);
      if (sqlite3_step(stmt.get()) != SQLITE_DONE)
        return sqliteFailureCode(kSettingDbNotSettingsDb);
    }
    return kSettingDbOk;
  }

  int beginRead() override {
    if (inRead_) return kSettingDbQueryFailed;
    if (exec("BEGIN") != SQLITE_OK) return kSettingDbQueryFailed;
    inRead_ = true;
    // BEGIN defers the snapshot to the first read: take it now.
    const int code = checkSchema();
    if (code != kSettingDbOk) endRead();
    return code;
  }

  void endRead() override {
    if (!inRead_) return;
    exec("ROLLBACK");
    inRead_ = false;
  }

  int selectWhere(const std::string& condition, std::list<SimGroup>& out) override {
    const char* select = readsGroupColumns(condition) ? kJoinedSelect : kEntriesFirstSelect;
    const std::string sql = std::string(select) + " WHERE (" + condition + ")" + kJoinedOrder;
    sqlite3_set_authorizer(db_.get(), confineToSettingsRead, nullptr);
    const char* tail = nullptr;
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size() + 1), &raw, &tail);
    sqlite3_set_authorizer(db_.get(), nullptr, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK || !stmt) return kSettingDbRefused;
    // A second statement after the first is never run.
    if (tail != nullptr && !onlyBlanks(tail)) return kSettingDbRefused;
    if (!sqlite3_stmt_readonly(stmt.get())) return kSettingDbRefused;
    return readGroups(stmt.get(), out, /*budgeted=*/true);
  }

  // Whether `condition` reads any column of tbl_setting_group, as a trial
  // statement that is prepared and never run tells. A condition that does
  // not even prepare counts as reading one; the real statement then refuses
  // it.
  bool readsGroupColumns(const std::string& condition) {
    const std::string sql =
        "SELECT 1 FROM tbl_setting_group, tbl_setting_para WHERE (" + condition + ")";
    bool readsGroup = false;
    sqlite3_set_authorizer(db_.get(), confineNotingGroupReads, &readsGroup);
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
    sqlite3_set_authorizer(db_.get(), nullptr, nullptr);
    const Statement trial(raw);
    return rc != SQLITE_OK || !trial || readsGroup;
  }

  int selectAll(std::list<SimGroup>& out) override {
    Statement stmt = prepare(std::string(kAllSelect) + kJoinedOrder);
    if (!stmt) return kSettingDbQueryFailed;
    return readGroups(stmt.get(), out, false);
  }

  int selectGroup(const std::string& path, std::list<SimGroup>& out) override {
    Statement stmt =
        prepare(std::string(kAllSelect) + " WHERE tbl_setting_group.name = ?1" + kJoinedOrder);
    if (!stmt) return kSettingDbQueryFailed;
    sqlite3_bind_text(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    return readGroups(stmt.get(), out, false);
  }

  int changeToken(std::uint64_t& token) override {
    if (!dataVersion_) dataVersion_ = prepare("PRAGMA data_version");
    if (!dataVersion_) return kSettingDbQueryFailed;
    sqlite3_stmt* stmt = dataVersion_.get();
    const int rc = sqlite3_step(stmt);
    const bool ok = rc == SQLITE_ROW;
    if (ok) token = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    return ok ? kSettingDbOk : kSettingDbQueryFailed;
  }

  bool locationReplaced() override { return !(FileIdentity::of(path_) == opened_); }

 private:
  Statement prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
    return Statement(raw);
  }

  int exec(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); }

  // A file that is no database at all reads as "not a settings database";
  // a lock or I/O failure stays a read failure.
  int sqliteFailureCode(int otherwise) const {
    switch (sqlite3_errcode(db_.get()) & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_IOERR:
      case SQLITE_NOMEM:
        return kSettingDbQueryFailed;
      default:
        return otherwise;
    }
  }

  static int stopPastDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
  }

  static void assignColumn(sqlite3_stmt* stmt, int column, std::string& out) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return;
    out.assign(reinterpret_cast<const char*>(text),
               static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  }

  // Holds a statement to its time budget while it lives, and takes the
  // handler off again on every way out, an exception included, since the
  // handler points at this object.
  class StatementBudget {
   public:
    StatementBudget(sqlite3* db, bool active) : db_(active ? db : nullptr) {
      if (db_ != nullptr) sqlite3_progress_handler(db_, 1000, stopPastDeadline, &deadline_);
    }
    ~StatementBudget() {
      if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
    StatementBudget(const StatementBudget&) = delete;
    StatementBudget& operator=(const StatementBudget&) = delete;

   private:
    sqlite3* db_;
    std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + kStatementBudget;
  };

  int readGroups(sqlite3_stmt* stmt, std::list<SimGroup>& out, bool budgeted) {
    std::list<SimGroup> groups;
    sqlite3_int64 current = 0;
    int rc;
    const StatementBudget budget(db_.get(), budgeted);
    // Each value is written once, straight from SQLite's buffer into the
    // string that keeps it.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
      if (groups.empty() || id != current) {
        current = id;
        SimGroup& group = groups.emplace_back();
        group.groupId = std::to_string(id);
        assignColumn(stmt, 1, group.groupPath);
      }
      if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) {
        SimPara& para = groups.back().params.emplace_back();
        assignColumn(stmt, 2, para.name);
        assignColumn(stmt, 3, para.value);
      }
    }
    if (rc != SQLITE_DONE) return kSettingDbQueryFailed;
    out.splice(out.end(), groups);
    return kSettingDbOk;
  }

  Database db_;
  std::string path_;
  FileIdentity opened_;
  Statement dataVersion_;
  bool inRead_ = false;
};

}  // namespace

int openSqliteStore(const std::string& path, std::unique_ptr<SettingsStore>& out) {
  out.reset();
  // Taken before the open: a file swapped in between then only costs one
  // needless reopen, never a connection that stays on a stale file.
  const FileIdentity identity = FileIdentity::of(path);
  sqlite3* raw = nullptr;
  // No URI parsing: the setting is a plain file name and nothing more.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return kSettingDbCannotOpen;
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Names are compared byte for byte, so LIKE must be too.
  if (sqlite3_exec(db.get(), "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_create_function(db.get(), "like", 2,
                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                              likeFunction, nullptr, nullptr) != SQLITE_OK) {
    return kSettingDbCannotOpen;
  }
  auto store = std::make_unique<SqliteStore>(std::move(db), path, identity);
  const int code = store->checkSchema();
  if (code != kSettingDbOk) return code;
  out = std::move(store);
  return kSettingDbOk;
}

}  // namespace OxilSetting
