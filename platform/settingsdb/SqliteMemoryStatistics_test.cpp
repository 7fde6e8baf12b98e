// Listings side by side: SQLite's memory statistics, whose one mutex every
// allocation took, are off in a process that loads this library, and one
// listing in the middle of its read does not hold up another.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <list>
#include <string>
#include <thread>

#include "SettingsFixture.h"
#include "settingsdb/SettingDBInterApi.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

using OxilSetting::SettingDBInterApi;

constexpr char kServices[] = "tbl_setting_group.name like '/oxil/sac/services/%'";
constexpr char kAgents[] = "tbl_setting_para.name in ('agentid','agenthandle')";

const testsupport::FixtureTree kTree = {
    {"/oxil/sac/services/alarm/", {{"svctype", "alarmsvc"}, {"svcagent", "ag1"}}},
    {"/oxil/agents/ag1/", {{"agentid", "12"}, {"agenthandle", "7"}}},
};

class SqliteMemoryStatisticsTest : public ::testing::Test {
 protected:
  SqliteMemoryStatisticsTest() : store_(kTree) { store_.activate(); }

  // A listing's first half: the object ready and the service query made.
  static int startListing(SettingDBInterApi& db, std::list<SimGroup>& groups) {
    const int code = db.initialize();
    return code != kSettingDbOk ? code : db.GetInfoByCritia(kServices, groups);
  }

  testsupport::SettingsFixture store_;
};

TEST_F(SqliteMemoryStatisticsTest, AreOffWhileConnectionsAreOpen) {
  SettingDBInterApi listing(1);
  std::list<SimGroup> groups;
  ASSERT_EQ(startListing(listing, groups), kSettingDbOk);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // With them on, both connections' schema, caches and statements count.
  EXPECT_EQ(sqlite3_memory_used(), 0);
  sqlite3_close(other);
}

TEST_F(SqliteMemoryStatisticsTest, AListingInTheMiddleOfItsReadHoldsUpNoOther) {
  SettingDBInterApi first(1);
  std::list<SimGroup> firstGroups;
  ASSERT_EQ(startListing(first, firstGroups), kSettingDbOk);
  // The first listing holds its connection and its read open meanwhile.
  int secondResult = -1;
  std::size_t secondGroups = 0;
  std::thread second([&] {
    SettingDBInterApi db(1);
    std::list<SimGroup> groups;
    secondResult = startListing(db, groups);
    if (secondResult == kSettingDbOk) secondResult = db.GetInfoByCritia(kAgents, groups);
    secondGroups = groups.size();
  });
  second.join();
  EXPECT_EQ(secondResult, kSettingDbOk);
  EXPECT_EQ(secondGroups, 2u);
  firstGroups.clear();
  EXPECT_EQ(first.GetInfoByCritia(kAgents, firstGroups), kSettingDbOk);
  EXPECT_EQ(firstGroups.size(), 1u);
}

}  // namespace
}  // namespace oxilsettingsdb
