#ifndef OXIL_SETTINGSDB_SQLITECRITERIA_H_
#define OXIL_SETTINGSDB_SQLITECRITERIA_H_

// The confinement of criteria from outside on SQLite: an authorizer in force
// while their statement is prepared, so that they may read the two settings
// tables and call plain functions, nothing more; and a trial statement that
// tells which of the loads' joins suits them.

#include <sqlite3.h>

#include <string>

#include "SqliteHandles.h"

namespace oxilsettingsdb {

using SqliteAuthorizer = int (*)(void*, int, const char*, const char*, const char*, const char*);

// Allows reading tbl_setting_group and tbl_setting_para of "main", SELECT
// and function calls; denies everything else: no write, no schema, no
// pragma, no attach, no recursion that could run unbounded.
int confineToSettingsRead(void*, int action, const char* arg1, const char* arg2, const char* dbName,
                          const char* trigger);

// `sql` prepared on `db` with `authorizer` (and `context`) in force for the
// preparation only; null when it does not prepare (sqlite3_errmsg says why).
// `tail`, when given, gets where the first statement ends.
SqliteStatement prepareConfined(sqlite3* db, const std::string& sql, SqliteAuthorizer authorizer,
                                void* context, const char** tail = nullptr);

// Whether `condition` reads any column of tbl_setting_group, as a trial
// statement that is prepared and never run tells. A condition that does not
// even prepare counts as reading one; the real statement then refuses it.
bool conditionReadsGroupColumns(sqlite3* db, const std::string& condition);

// Why a confined statement prepared from a condition may still not run, or
// null: a second statement after the first (`tail`, where it ended), or a
// statement that is not a read.
const char* confinedStatementProblem(sqlite3_stmt* stmt, const char* tail);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITECRITERIA_H_
