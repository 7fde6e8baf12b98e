// The listing end to end: the built libyolconfig.so on the SQLite stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ChildExpect.h"
#include "CoutCapture.h"
#include "RecordText.h"
#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

namespace {

using testsupport::CoutCapture;
using testsupport::FixtureTree;
using testsupport::SettingsFixture;

// One line a record: type, name, agent, agent id, agent handle and module id, so a whole listing,
// order included, compares as one string.
std::string describe(const std::list<ServiceTypeInfo>& records) {
  return testsupport::describeRecords(records);
}

TEST(ListingTest, ListsTheSampleTreeExactly) {
  SettingsFixture store(testsupport::sampleTree());
  store.activate();
  std::list<ServiceTypeInfo> records;
  ASSERT_EQ(get_svcinfo(&records), 0);
  // An agent without a match still leaves its service listed, with zeros for id and handle:
  // "nobody" gives 0 0. Agent names match by case, so "AG2" gives 0 0 where "ag2" gives 23 22.
  EXPECT_EQ(describe(records),
            "alarmsvc alarm ag1 12 7 3\n"
            "billsvc billing ag2 23 22 4464\n"
            "orphansvc orphan nobody 0 0 9\n"
            "plainsvc plain ag3 0 31 1\n"
            "tracesvc trace ag2 23 22 65531\n"
            "casesvc Trace AG2 0 0 4\n");
}

// A path without its final '/' names its whole last component: the listing
// takes the service and the agent of such paths, and the lookup the agent,
// but a service only at its path with the final '/'.
TEST(ListingTest, APathWithoutItsFinalSlashIsReadByItsLastComponent) {
  // "locale" has the same entries as "foo" but is missing from the expected text, so its name
  // alone keeps it out. No service here has a moduleid, and the records show 1 for it.
  SettingsFixture store({{"/oxil/sac/services/foo", {{"svctype", "t"}, {"svcagent", "ag1"}}},
                         {"/oxil/sac/services/locale", {{"svctype", "t"}, {"svcagent", "ag1"}}},
                         {"/oxil/sac/services/bar/", {{"svctype", "u"}, {"svcagent", "ag1"}}},
                         {"/oxil/agents/ag1", {{"agentid", "5"}, {"agenthandle", "6"}}}});
  store.activate();
  std::list<ServiceTypeInfo> records;
  ASSERT_EQ(get_svcinfo(&records), 0);
  EXPECT_EQ(describe(records), "t foo ag1 5 6 1\nu bar ag1 5 6 1\n");
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  // The 5 comes from "/oxil/agents/ag1", an agent path without its final '/'.
  EXPECT_EQ(get_svcinfo_new("bar", &agentId, &moduleId), 0);
  EXPECT_EQ(agentId, 5);
  // The listing above has "foo", yet the lookup fails, because the stored service path has no
  // final '/'.
  EXPECT_EQ(get_svcinfo_new("foo", &agentId, &moduleId), -1);
}

TEST(ListingTest, ClassAndFunctionAgree) {
  SettingsFixture store(testsupport::sampleTree());
  store.activate();
  std::list<ServiceTypeInfo> viaClass;
  std::list<ServiceTypeInfo> viaFunction;
  ASSERT_EQ(YolConfig::instance()->getSvcTypeInfo(viaClass), 0);
  ASSERT_EQ(get_svcinfo(&viaFunction), 0);
  EXPECT_EQ(describe(viaClass), describe(viaFunction));
}

TEST(ListingTest, LikeIsCaseSensitive) {
  // SQLite's LIKE ignores ASCII case by default, which would let all three paths match; only the
  // all-lowercase one may.
  SettingsFixture store({{"/OXIL/sac/services/upper/", {{"svctype", "t"}, {"svcagent", "a"}}},
                         {"/oxil/SAC/services/mixed/", {{"svctype", "t"}, {"svcagent", "a"}}},
                         {"/oxil/sac/services/lower/", {{"svctype", "t"}, {"svcagent", "a"}}}});
  store.activate();
  std::list<ServiceTypeInfo> records;
  ASSERT_EQ(get_svcinfo(&records), 0);
  EXPECT_EQ(describe(records), "t lower a 0 0 1\n");
}

TEST(ListingTest, StoreFailuresPrintTheirCodeAndReturnMinusOne) {
  testsupport::TempDir dir;
  const std::string empty = dir.path() + "/empty.db";
  std::ofstream(empty).flush();
  const std::string garbage = dir.path() + "/garbage.db";
  std::ofstream(garbage) << std::string(4096, 'x');
  SettingsFixture foreign({});
  foreign.exec("DROP TABLE tbl_setting_para; CREATE TABLE tbl_setting_para(x);");
  struct Case {
    const char* what;
    const char* location;  // null: unset
    int code;
  };
  // Code 1 means no location was given, 2 that the file is missing, 3 that a file is there but
  // does not hold the expected tables.
  const Case cases[] = {
      {"unset", nullptr, 1},
      {"empty setting", "", 1},
      {"missing file", "/nonexistent/dir/settings.db", 2},
      {"empty file", empty.c_str(), 3},
      {"not a database", garbage.c_str(), 3},
      {"other schema", foreign.location().c_str(), 3},
  };
  for (const Case& c : cases) {
    if (c.location) {
      setenv("OXIL_SETTINGS_DB", c.location, 1);
    } else {
      // setenv() takes no null value, so the unset case has to remove the variable.
      unsetenv("OXIL_SETTINGS_DB");
    }
    // A record put in beforehand shows whether a failing call clears the caller's list or adds to
    // it.
    std::list<ServiceTypeInfo> records = {ServiceTypeInfo{1, 2, 3, "t", "n", "a"}};
    CoutCapture capture;
    EXPECT_EQ(get_svcinfo(&records), -1) << c.what;
    EXPECT_EQ(capture.text(),
              "YolConfig::getSvcTypeInfo() fail to init DBAPI." + std::to_string(c.code) + "\n")
        << c.what;
    EXPECT_EQ(records.size(), 1u) << c.what;
  }
}

// A host whose standard output is a pipe that nobody reads any more, with
// SIGPIPE at its default action, meets a store it cannot open.
void listWithABrokenStandardOutput() {
  testsupport::breakStandardOutputInChild();
  // Without a location the listing fails with code 1 and prints its diagnostic, which is the write
  // that meets the broken pipe.
  unsetenv("OXIL_SETTINGS_DB");
  std::list<ServiceTypeInfo> records;
  EXPECT_IN_CHILD(get_svcinfo(&records) == -1);
  EXPECT_IN_CHILD(YolConfig::instance()->getSvcTypeInfo(records) == -1);
  // Leaves without flushing stdio or running exit handlers, so nothing else writes to the broken
  // pipe.
  std::_Exit(0);
}

TEST(ListingTest, HostWithABrokenStandardOutputIsNotKilledByTheDiagnostic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Death by SIGPIPE is a signal, not an exit code, so it fails this check.
  EXPECT_EXIT(listWithABrokenStandardOutput(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
