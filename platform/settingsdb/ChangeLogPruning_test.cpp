#include "ChangeLogPruning.h"

#include <gtest/gtest.h>

#include <string>

#include "PgWriter.h"
#include "settingsdb/SchemaSql.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {
namespace {

// Every schema that creates a pruning step spells the rule's numbers, and
// nothing else where they stand.
TEST(ChangeLogPruningTest, EverySchemaPrunesByTheOneRule) {
  const std::string kept = std::to_string(kChangeLogKeptVersions);
  const std::string every = std::to_string(kChangeLogPruneInterval);
  const struct {
    const char* name;
    std::string sql;
    const char* version;  // what the step calls the version just written
  } schemas[] = {
      {"SQLite", settingsSchemaSql(), "NEW.version"},
      {"SQLite, change log 1", kChangeLogV1Sql, "NEW.version"},
      {"PostgreSQL", pgSettingsSchemaSql(), "bumped"},
  };
  for (const auto& s : schemas) {
    const std::string v = s.version;
    for (const std::string& part :
         {v + " % " + every + " = 0 AND " + v + " > " + kept,
          "DELETE FROM tbl_setting_change WHERE version <= " + v + " - " + kept,
          "INSERT INTO tbl_setting_change(version, group_id) VALUES (" + v + " - " + kept +
              ", NULL)"}) {
      EXPECT_NE(s.sql.find(part), std::string::npos) << s.name << " lacks: " << part;
    }
  }
}

}  // namespace
}  // namespace oxilsettingsdb
