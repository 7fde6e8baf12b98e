/*
 * Checks how the form of a location and a result code together decide whether a failure is
 * transient. No store is opened: the functions look only at the text and the code, so neither the
 * file nor the server has to exist. A failed query is transient for both backends, a failed open
 * only for PostgreSQL.
 */
#include <gtest/gtest.h>

#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {
namespace {

TEST(StoreFactoriesTest, SaysWhichFailuresAreTransient) {
  const struct {
    const char* location;
    int code;
    bool transient;
  } cases[] = {
      {"/var/lib/oxil/settings.db", kSettingDbQueryFailed, true},
      {"postgresql://oxil@db1/settings", kSettingDbQueryFailed, true},
      // A file that cannot be opened is gone; a server that cannot be reached is away.
      {"/var/lib/oxil/settings.db", kSettingDbCannotOpen, false},
      {"postgresql://oxil@db1/settings", kSettingDbCannotOpen, true},
      {"host=db1 dbname=settings", kSettingDbCannotOpen, true},
      {"/var/lib/oxil/settings.db", kSettingDbNotSettingsDb, false},
      {"postgresql://oxil@db1/settings", kSettingDbNotSettingsDb, false},
      {"postgresql://oxil@db1/settings", kSettingDbTooLarge, false},
      {"postgresql://oxil@db1/settings", kSettingDbRefused, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transientFailure(c.location, c.code), c.transient) << c.location << " " << c.code;
  }
  EXPECT_TRUE(connectionsMayBreak("postgresql://oxil@db1/settings"));
  // A key=value string counts as PostgreSQL because its first word, "host", is a libpq keyword
  // followed by '='; the file path has no '=' and so is taken for SQLite.
  EXPECT_TRUE(connectionsMayBreak("host=db1 dbname=settings"));
  EXPECT_FALSE(connectionsMayBreak("/var/lib/oxil/settings.db"));
  EXPECT_TRUE(serversMayLag("host=db1 dbname=settings"));
  EXPECT_FALSE(serversMayLag("/var/lib/oxil/settings.db"));
}

}  // namespace
}  // namespace oxilsettingsdb
