#include "SqliteCriteria.h"

#include <cstring>

namespace oxilsettingsdb {
namespace {

bool isSettingsTable(const char* table) {
  return table != nullptr && (sqlite3_stricmp(table, "tbl_setting_group") == 0 ||
                              sqlite3_stricmp(table, "tbl_setting_para") == 0);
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

}  // namespace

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

SqliteStatement prepareConfined(sqlite3* db, const std::string& sql, SqliteAuthorizer authorizer,
                                void* context, const char** tail) {
  sqlite3_set_authorizer(db, authorizer, context);
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, tail);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return SqliteStatement(raw);
}

bool conditionReadsGroupColumns(sqlite3* db, const std::string& condition) {
  bool readsGroup = false;
  const SqliteStatement trial = prepareConfined(
      db, "SELECT 1 FROM tbl_setting_group, tbl_setting_para WHERE (" + condition + ")",
      confineNotingGroupReads, &readsGroup);
  return !trial || readsGroup;
}

const char* confinedStatementProblem(sqlite3_stmt* stmt, const char* tail) {
  // A second statement after the first is never run.
  if (tail != nullptr && !onlyBlanks(tail)) return "more than one statement";
  if (!sqlite3_stmt_readonly(stmt)) return "not a read";
  return nullptr;
}

}  // namespace oxilsettingsdb
