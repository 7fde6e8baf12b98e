/*
 * Runs lookups through the process-wide Setting object against real stores and compares the code
 * and the entries as one line of text. The tests share that object and its cache, so each one
 * first points the configuration at a store of its own. Beyond plain answers they check that
 * commits, replaced or deleted store files and a changed location show up in later lookups without
 * a restart.
 */
#include "settingscache/Setting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "SettingsFixture.h"

namespace oxilsettingscache {

using OxilSetting::Setting;
namespace {

using testsupport::FixtureTree;
using testsupport::SettingsFixture;

const std::string kPrefix = "/oxil/sac/services/&&&OXILSYSD_getServiceInfo@@@";

// "code: name=value;..." for one lookup.
std::string ask(const std::string& key) {
  std::map<std::string, std::string> params;
  const int code = Setting::instance()->getGroupParams(key, params);
  std::ostringstream out;
  out << code << ":";
  // The map iterates by name, so the text is the same whatever order the store gave the entries
  // in.
  for (const auto& [name, value] : params) out << " " << name << "=" << value;
  return out.str();
}

// ask() once a change is due: SQLite's next lookup sees a commit, while on
// PostgreSQL a commit is seen once its change notice has arrived, so there
// the answer may take a little while.
std::string askAfterCommit(const std::string& key, const std::string& expected) {
  std::string got = ask(key);
  // Other stores get a single try, so a commit that the next lookup misses fails the test.
  if (testsupport::defaultStoreKind() != testsupport::StoreKind::kPostgres) return got;
  // At most 250 waits of 20 ms, about 5 s. The last answer is returned even if it never matched,
  // so the caller's comparison shows it.
  for (int i = 0; i < 250 && got != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = ask(key);
  }
  return got;
}

// ask() after the store file was replaced or deleted, which the backend's
// identity check notices within a few milliseconds: the first answer that
// is not `before`, within a second.
std::string askAfterReplace(const std::string& key, const std::string& before) {
  std::string got = ask(key);
  for (int i = 0; i < 100 && got == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = ask(key);
  }
  return got;
}

// The service names "ag1" as its agent, so a test that varies `agentId` can follow the value both
// in the agent group and in the service information.
FixtureTree alarmTree(const std::string& agentId) {
  return {{"/oxil/sac/services/alarm/", {{"svcagent", "ag1"}, {"moduleid", "3"}}},
          {"/oxil/agents/ag1/", {{"agentid", agentId}, {"agenthandle", "7"}}}};
}

TEST(SettingTest, InstanceIsOneObjectOnEveryThread) {
  std::vector<Setting*> got(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and `got` is read after the joins, so no lock is
  // needed.
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = Setting::instance(); });
  }
  for (std::thread& t : threads) t.join();
  for (Setting* p : got) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }
}

TEST(SettingTest, AnswersGroupsAndServiceInformation) {
  SettingsFixture store(testsupport::sampleTree());
  store.activate();
  // Paths match literally: "locale" is found without a final '/', while "alarm" is not found
  // without one. The service "orphan" names an agent that has no group, so both agent numbers are
  // absent instead of "0".
  const std::pair<std::string, std::string> cases[] = {
      {"/oxil/agents/ag2/", "0: agenthandle=22 agentid=23"},
      {"/oxil/sac/services/locale", "0: svcagent=ag1 svctype=localesvc"},
      {kPrefix + "alarm/", "0: agenthandle=7 agentid=12 moduleid=3 svcagent=ag1 svctype=alarmsvc"},
      {kPrefix + "plain/", "0: agenthandle=31 agentid=0 moduleid=1 svcagent=ag3 svctype=plainsvc"},
      {kPrefix + "orphan/", "0: moduleid=9 svcagent=nobody svctype=orphansvc"},
      {"/oxil/node1/sac/trace/&&&OXILSYSD_getServiceInfo@@@x/", "1:"},
      {"/oxil/node1/sac/&&&OXILSYSD_getServiceInfo@@@trace/",
       "0: agenthandle=22 agentid=23 moduleid=-5 svcagent=ag2 svctype=tracesvc"},
      {"/oxil/sac/services/alarm", "1:"},
      {kPrefix + "Alarm/", "1:"},
      {kPrefix + "/", "1:"},
      {"", "1:"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(ask(key), expected) << key;
}

TEST(SettingTest, ReplacesWhatTheMapHeld) {
  SettingsFixture store(alarmTree("12"));
  store.activate();
  // The alarm service gives four entries: its own two and the agent's two numbers. An absent group
  // and an invalid key must both still empty the map.
  const std::pair<std::string, std::size_t> cases[] = {
      {kPrefix + "alarm/", 4u}, {kPrefix + "nothing/", 0u}, {"&&&", 0u}};
  for (const auto& [key, size] : cases) {
    std::map<std::string, std::string> params{{"stale", "x"}, {"agentid", "1"}};
    Setting::instance()->getGroupParams(key, params);
    EXPECT_EQ(params.count("stale"), 0u) << key;
    EXPECT_EQ(params.size(), size) << key;
  }
}

TEST(SettingTest, AnUnreadableStoreFindsNothing) {
  testsupport::TempDir dir;
  const std::string garbage = dir.path() + "/garbage.db";
  std::ofstream(garbage) << std::string(4096, 'x');
  SettingsFixture foreign({});
  // Gives the table other columns, so the file opens as a database but does not have the expected
  // layout.
  foreign.exec("DROP TABLE tbl_setting_para; CREATE TABLE tbl_setting_para(x);");
  const char* const locations[] = {nullptr, "", "/nonexistent/dir/settings.db", garbage.c_str(),
                                   foreign.location().c_str()};
  for (const char* location : locations) {
    if (location) {
      setenv("OXIL_SETTINGS_DB", location, 1);
    } else {
      unsetenv("OXIL_SETTINGS_DB");
    }
    const std::string what = location ? location : "(unset)";
    EXPECT_EQ(ask(kPrefix + "alarm/"), "2:") << what;
    EXPECT_EQ(ask("/oxil/agents/ag1/"), "2:") << what;
    // A key that cannot be found anywhere says so without asking the store.
    EXPECT_EQ(ask(kPrefix + "a/b/"), "1:") << what;
  }
}

TEST(SettingTest, SeesChangesCommittedByAnotherConnection) {
  SettingsFixture store(alarmTree("12"));
  store.activate();
  EXPECT_EQ(ask("/oxil/agents/ag1/"), "0: agenthandle=7 agentid=12");
  store.exec("UPDATE tbl_setting_para SET value = '13' WHERE name = 'agentid'");
  EXPECT_EQ(askAfterCommit("/oxil/agents/ag1/", "0: agenthandle=7 agentid=13"),
            "0: agenthandle=7 agentid=13");
  store.rewrite({{"/oxil/agents/ag9/", {{"agentid", "9"}}}});
  EXPECT_EQ(askAfterCommit("/oxil/agents/ag1/", "1:"), "1:");
  EXPECT_EQ(ask("/oxil/agents/ag9/"), "0: agentid=9");
}

TEST(SettingTest, SeesAStoreFileReplacedOrDeletedUnderIt) {
  SettingsFixture store(alarmTree("12"));
  store.activate();
  EXPECT_EQ(ask("/oxil/agents/ag1/"), "0: agenthandle=7 agentid=12");
  {
    SettingsFixture replacement(alarmTree("14"));
    // rename() puts a different file under the same path, so the change must be noticed without
    // any commit in the file that was open.
    ASSERT_EQ(std::rename(replacement.location().c_str(), store.location().c_str()), 0);
  }
  EXPECT_EQ(askAfterReplace("/oxil/agents/ag1/", "0: agenthandle=7 agentid=12"),
            "0: agenthandle=7 agentid=14");
  ASSERT_EQ(std::remove(store.location().c_str()), 0);
  // Deleted is not an outage: nothing stale is answered.
  EXPECT_EQ(askAfterReplace("/oxil/agents/ag1/", "0: agenthandle=7 agentid=14"), "2:");
  {
    SettingsFixture again(alarmTree("15"));
    ASSERT_EQ(std::rename(again.location().c_str(), store.location().c_str()), 0);
  }
  // Asked once, without polling: after an unavailable answer the next lookup must already read the
  // new file.
  EXPECT_EQ(ask("/oxil/agents/ag1/"), "0: agenthandle=7 agentid=15");
}

TEST(SettingTest, FollowsTheConfiguredLocation) {
  SettingsFixture first(alarmTree("1"));
  SettingsFixture second(alarmTree("2"));
  first.activate();
  EXPECT_EQ(ask("/oxil/agents/ag1/"), "0: agenthandle=7 agentid=1");
  // `first` still exists here, so the new answer can come only from following the location, not
  // from losing the old store.
  second.activate();
  EXPECT_EQ(ask("/oxil/agents/ag1/"), "0: agenthandle=7 agentid=2");
}

}  // namespace
}  // namespace oxilsettingscache
