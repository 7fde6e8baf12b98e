#ifndef OXIL_SETTINGSDB_SQLITETESTSQL_H_
#define OXIL_SETTINGSDB_SQLITETESTSQL_H_

// Test support of the SQLite backend's tests: SQL run on a store as another
// program would, never through the project's writer.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace oxilsettingsdb {
namespace sqlitetest {

// Makes a store as it was before the change log: the two tables and their
// index only.
inline constexpr char kDropChangeLog[] =
    "DROP TABLE tbl_setting_change; DROP TABLE tbl_setting_version; "
    "DROP TABLE tbl_setting_schema; "
    "DROP TRIGGER tbl_setting_group_inserted; DROP TRIGGER tbl_setting_group_updated; "
    "DROP TRIGGER tbl_setting_group_deleted; DROP TRIGGER tbl_setting_para_inserted; "
    "DROP TRIGGER tbl_setting_para_updated; DROP TRIGGER tbl_setting_para_deleted; "
    "DROP TRIGGER tbl_setting_group_replacing; DROP TRIGGER tbl_setting_group_replacing_update; "
    "DROP TRIGGER tbl_setting_para_replacing; DROP TRIGGER tbl_setting_para_replacing_update";

// Runs SQL on a plain connection of its own.
inline void runSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in: " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

// The same through the sqlite3 shell, in a process of its own.
inline void runShell(const std::string& file, const std::string& sql) {
  const char* argv[] = {"sqlite3", "-bail", file.c_str(), sql.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sqlite3", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

}  // namespace sqlitetest
}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITETESTSQL_H_
