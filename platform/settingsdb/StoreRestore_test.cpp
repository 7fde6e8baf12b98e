#include "settingsdb/StoreRestore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <string>

#include "GroupText.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {
namespace {

using testsupport::SettingsFixture;
using testsupport::sqliteValue;
using testsupport::StoreKind;
using testsupport::TempDir;

std::string readBack(const std::string& location) {
  std::unique_ptr<SettingsStore> store;
  std::list<SimGroup> groups;
  if (openSettingsStore(location, store) != kSettingDbOk || store->selectAll(groups) != 0) {
    return "(unreadable)";
  }
  return testsupport::describeGroups(groups, /*withIds=*/true);
}

constexpr char kEpoch[] = "SELECT epoch FROM tbl_setting_version";

TEST(StoreRestoreTest, TheStoreGetsTheBackupsContentAndANewEpochInItsOwnJournalMode) {
  SettingsFixture store({{"/old/", {{"k", "1"}}}}, StoreKind::kSqlite);
  store.exec("PRAGMA journal_mode = wal");
  SettingsFixture backup({{"/new/", {{"k", "2"}, {"j", "3"}}}, {"/more/", {}}}, StoreKind::kSqlite);
  const std::string oldEpoch = sqliteValue(store.location(), kEpoch);
  const std::string backupEpoch = sqliteValue(backup.location(), kEpoch);

  RestoreStep step = RestoreStep::kRefused;
  std::string error = "stale";
  EXPECT_EQ(restoreSettingsStore(store.location(), backup.location(), step, error), kSettingDbOk)
      << error;
  EXPECT_EQ(step, RestoreStep::kDone);
  EXPECT_EQ(error, "");
  EXPECT_EQ(readBack(store.location()), readBack(backup.location()));
  const std::string newEpoch = sqliteValue(store.location(), kEpoch);
  EXPECT_NE(newEpoch, oldEpoch);
  EXPECT_NE(newEpoch, backupEpoch);
  EXPECT_EQ(sqliteValue(store.location(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sqliteValue(store.location(), "PRAGMA integrity_check"), "ok");
}

TEST(StoreRestoreTest, EachRefusalSaysWhereItStoppedAndChangesNothing) {
  SettingsFixture store({{"/old/", {{"k", "1"}}}}, StoreKind::kSqlite);
  SettingsFixture backup({{"/new/", {{"k", "2"}}}}, StoreKind::kSqlite);
  TempDir dir;
  const std::string text = dir.path() + "/notes.txt";
  std::ofstream(text) << "[/new/]\nk = 2\n";
  const std::string foreign = dir.path() + "/foreign.db";
  ASSERT_TRUE(testsupport::sqliteExec(foreign, "CREATE TABLE t(x)"));
  const std::string link = dir.path() + "/link.db";
  ASSERT_EQ(::link(store.location().c_str(), link.c_str()), 0);
  const std::string before = readBack(store.location());
  const std::string pg = "host=db1 dbname=x password=s3cret";

  const struct {
    std::string store;
    std::string backup;
    RestoreStep step;
    int code;
  } cases[] = {
      {store.location(), pg, RestoreStep::kRefused, kSettingDbRefused},
      {pg, backup.location(), RestoreStep::kRefused, kSettingDbRefused},
      {store.location(), text, RestoreStep::kBackupUnusable, kSettingDbNotSettingsDb},
      {store.location(), foreign, RestoreStep::kBackupUnusable, kSettingDbNotSettingsDb},
      {store.location(), dir.path() + "/missing.db", RestoreStep::kBackupUnusable,
       kSettingDbCannotOpen},
      {foreign, backup.location(), RestoreStep::kStoreUnusable, kSettingDbNotSettingsDb},
      {dir.path() + "/missing.db", backup.location(), RestoreStep::kStoreUnusable,
       kSettingDbCannotOpen},
      {store.location(), store.location(), RestoreStep::kSameFile, kSettingDbRefused},
      {store.location(), link, RestoreStep::kSameFile, kSettingDbRefused},
  };
  for (const auto& c : cases) {
    const std::string context = c.store + " from " + c.backup;
    RestoreStep step = RestoreStep::kDone;
    std::string error;
    EXPECT_EQ(restoreSettingsStore(c.store, c.backup, step, error), c.code) << context;
    EXPECT_EQ(step, c.step) << context << ": " << error;
    EXPECT_FALSE(error.empty()) << context;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << context << ": " << error;
    EXPECT_EQ(readBack(store.location()), before) << context;
  }
  EXPECT_EQ(readBack(foreign), "(unreadable)");
  EXPECT_NE(access((dir.path() + "/missing.db").c_str(), F_OK), 0);

  RestoreStep step = RestoreStep::kDone;
  std::string error;
  restoreSettingsStore(store.location(), pg, step, error);
  EXPECT_EQ(error,
            "only SQLite stores are restored here: a PostgreSQL store is restored with the "
            "server's own tools, in one transaction, and then given a new change log epoch");
}

}  // namespace
}  // namespace oxilsettingsdb
