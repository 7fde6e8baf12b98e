#include "SettingsSnapshot.h"

#include <gtest/gtest.h>

#include <sstream>

namespace OxilSetting::cache {
namespace {

using Params = SettingsSnapshot::Params;

SimGroup group(std::string path, std::list<SimPara> params) {
  return SimGroup{"", std::move(path), std::move(params)};
}

std::string describe(const Params& params) {
  std::ostringstream out;
  for (const auto& [name, value] : params) out << name << '=' << value << ';';
  return out.str();
}

std::string serviceInfo(const SettingsSnapshot& snapshot, const std::string& path) {
  Params out;
  if (!snapshot.serviceInfo(path, out)) return "(none)";
  return describe(out);
}

std::string groupOf(const SettingsSnapshot& snapshot, std::string_view path) {
  Params out{{"stale", "1"}};
  if (!snapshot.group(path, out)) return describe(out) == "stale=1;" ? "(none)" : "(touched)";
  return describe(out);
}

TEST(SettingsSnapshotTest, GroupAnswersItsOwnEntriesTheLaterOfTwoWinning) {
  const SettingsSnapshot snapshot({
      group("/oxil/sac/services/alarm/",
            {{"svctype", "a"}, {"moduleid", "3"}, {"svctype", "b"}, {"", "e"}}),
      group("/oxil/empty/", {}),
      group("/twice/", {{"v", "1"}}),
      group("/twice/", {{"w", "2"}}),
  });
  const std::pair<std::string_view, const char*> cases[] = {
      {"/oxil/sac/services/alarm/", "=e;moduleid=3;svctype=b;"},
      {"/oxil/empty/", ""},
      // Of two groups of one path the later counts.
      {"/twice/", "w=2;"},
      // Paths are exact.
      {"/oxil/sac/services/alarm", "(none)"},
      {"/oxil/sac/services/Alarm/", "(none)"},
      {"", "(none)"},
      {std::string_view("/oxil/empty/\0", 13), "(none)"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(groupOf(snapshot, path), expected) << path;
  EXPECT_TRUE(snapshot.hasGroup("/oxil/empty/"));
  EXPECT_FALSE(snapshot.hasGroup("/oxil/empty"));
}

// Many groups through the index: every one found with its own entries, and
// the split form of a service path finds what the whole path finds, long
// paths included.
TEST(SettingsSnapshotTest, EveryGroupOfALargeStoreIsFoundByEitherForm) {
  std::list<SimGroup> groups;
  const std::string longName(700, 'n');
  for (int i = 0; i < 20000; ++i) {
    const std::string name = (i % 1000 == 0 ? longName : "svc") + std::to_string(i);
    groups.push_back(
        group("/oxil/sac/services/" + name + "/",
              {{"svcagent", "ag" + std::to_string(i % 7)}, {"moduleid", std::to_string(i)}}));
  }
  for (int a = 0; a < 7; ++a) {
    groups.push_back(
        group("/oxil/agents/ag" + std::to_string(a) + "/", {{"agentid", std::to_string(100 + a)}}));
  }
  const SettingsSnapshot snapshot(groups);
  EXPECT_EQ(snapshot.groupCount(), groups.size());
  int wrong = 0;
  for (int i = 0; i < 20000 && wrong < 5; ++i) {
    const std::string name = (i % 1000 == 0 ? longName : "svc") + std::to_string(i);
    const std::string path = "/oxil/sac/services/" + name + "/";
    const std::string expected = "agenthandle=0;agentid=" + std::to_string(100 + i % 7) +
                                 ";moduleid=" + std::to_string(i) + ";svcagent=ag" +
                                 std::to_string(i % 7) + ";";
    Params split;
    const bool found = snapshot.serviceInfo("/oxil/sac/services/", name, split);
    if (serviceInfo(snapshot, path) != expected || !found || describe(split) != expected) {
      ADD_FAILURE() << path.substr(0, 40) << ": " << serviceInfo(snapshot, path) << " / "
                    << describe(split);
      ++wrong;
    }
  }
  Params none;
  EXPECT_FALSE(snapshot.serviceInfo("/oxil/sac/services/", "svc20000", none));
  EXPECT_FALSE(snapshot.serviceInfo("/oxil/sac/services/", longName, none));
  // The texts it holds, and not many times that.
  EXPECT_GT(snapshot.heapBytes(), snapshot.textBytes());
}

TEST(SettingsSnapshotTest, ServiceInfoJoinsTheServingAgent) {
  const SettingsSnapshot snapshot({
      group("/s/full/", {{"svcagent", "ag1"}, {"moduleid", "3"}, {"x", "y"}}),
      group("/s/nomodule/", {{"svcagent", "ag1"}}),
      group("/s/emptymodule/", {{"svcagent", "ag1"}, {"moduleid", ""}}),
      group("/s/unserved/", {{"svcagent", "nobody"}, {"agentid", "5"}, {"agenthandle", "6"}}),
      group("/s/noagent/", {{"moduleid", "4"}, {"agentid", "5"}}),
      group("/s/emptyagent/", {{"svcagent", ""}, {"moduleid", "4"}}),
      group("/s/own/", {{"svcagent", "ag1"}, {"agentid", "99"}}),
      group("/s/twice/", {{"svcagent", "nobody"}, {"svcagent", "ag1"}}),
      group("/s/handleonly/", {{"svcagent", "ag3"}}),
      group("/s/idonly/", {{"svcagent", "ag4"}}),
      group("/s/case/", {{"svcagent", "AG1"}}),
      group("/s/empty/", {{"svcagent", "empty"}}),
      group("/oxil/agents/ag1/", {{"agentid", "12"}, {"agenthandle", "7"}, {"agentid", "13"}}),
      group("/oxil/agents/ag3/", {{"agenthandle", "31"}}),
      group("/oxil/agents/ag4", {{"agentid", "41"}}),
      group("/oxil/agents/", {{"agentid", "1"}}),
      group("/oxil/notagent/empty/", {{"svcagent", "x"}}),
      group("/", {{"agentid", "2"}}),
  });
  const std::pair<const char*, const char*> cases[] = {
      {"/s/full/", "agenthandle=7;agentid=13;moduleid=3;svcagent=ag1;x=y;"},
      {"/s/nomodule/", "agenthandle=7;agentid=13;moduleid=1;svcagent=ag1;"},
      {"/s/emptymodule/", "agenthandle=7;agentid=13;moduleid=;svcagent=ag1;"},
      // Without a serving agent there are no agent numbers, not even its own.
      {"/s/unserved/", "moduleid=1;svcagent=nobody;"},
      {"/s/noagent/", "moduleid=4;"},
      {"/s/emptyagent/", "moduleid=4;svcagent=;"},
      {"/s/own/", "agenthandle=7;agentid=13;moduleid=1;svcagent=ag1;"},
      {"/s/twice/", "agenthandle=7;agentid=13;moduleid=1;svcagent=ag1;"},
      {"/s/handleonly/", "agenthandle=31;agentid=0;moduleid=1;svcagent=ag3;"},
      {"/s/idonly/", "agenthandle=0;agentid=41;moduleid=1;svcagent=ag4;"},
      {"/s/case/", "moduleid=1;svcagent=AG1;"},
      // A group with no agent entries is no agent, whatever its name.
      {"/s/empty/", "moduleid=1;svcagent=empty;"},
      {"/s/missing/", "(none)"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(serviceInfo(snapshot, path), expected) << path;
}

TEST(SettingsSnapshotTest, TheLastAgentGroupOfANameWinsAndUnnamedOnesServeNone) {
  const SettingsSnapshot snapshot({
      group("/s/a/", {{"svcagent", "ag1"}}),
      group("/oxil/agents/ag1/", {{"agentid", "1"}, {"agenthandle", "1"}}),
      group("/oxil/node2/ag1/", {{"agentid", "2"}}),
      // No '/' before the name: skipped, although it comes last.
      group("ag1/", {{"agentid", "3"}, {"agenthandle", "3"}}),
  });
  EXPECT_EQ(serviceInfo(snapshot, "/s/a/"), "agenthandle=0;agentid=2;moduleid=1;svcagent=ag1;");
}

TEST(SettingsSnapshotTest, ServiceInfoReplacesWhatTheMapHeld) {
  const SettingsSnapshot snapshot({group("/s/a/", {{"moduleid", "2"}})});
  Params out{{"stale", "1"}};
  ASSERT_TRUE(snapshot.serviceInfo("/s/a/", out));
  EXPECT_EQ(describe(out), "moduleid=2;");
  Params untouched{{"stale", "1"}};
  EXPECT_FALSE(snapshot.serviceInfo("/s/b/", untouched));
  EXPECT_EQ(describe(untouched), "stale=1;");
}

}  // namespace
}  // namespace OxilSetting::cache
