/*
 * Checks the failure reasons, the group paths and the two naming rules. Hand-built group lists
 * drive the functions that need no store, a temporary store and a missing file drive
 * lookupFailureReason, and shared case tables hold agentNameOf and isLookupName to the rules used
 * elsewhere.
 */
#include "StoreReading.h"

#include <gtest/gtest.h>

#include "SettingsFixture.h"
#include "TreeRuleCases.h"

namespace yolctl {
namespace {

// The first field stays empty because the functions under test read only the path and the entries.
SimGroup group(const std::string& path, std::list<SimPara> entries) {
  return SimGroup{std::string(), path, std::move(entries)};
}

TEST(StoreReadingTest, NamesWhyALookupFoundNothing) {
  // Apart from "alarm", whose chain from service to agent id is complete, the services under
  // /oxil/sac/services/ each break it at one point: no agent entry, an empty one that overrides
  // "x", no agent group, or an agent group without an id. "netmon" exists only under a node.
  const std::list<SimGroup> groups = {
      group("/oxil/sac/services/alarm/", {{"svctype", "a"}, {"svcagent", "fault"}}),
      group("/oxil/sac/services/lonely/", {{"svctype", "a"}}),
      group("/oxil/sac/services/emptyagent/",
            {{"svctype", "a"}, {"svcagent", "x"}, {"svcagent", ""}}),
      group("/oxil/sac/services/orphan/", {{"svctype", "a"}, {"svcagent", "printer"}}),
      group("/oxil/sac/services/bare/", {{"svctype", "a"}, {"svcagent", "bareagent"}}),
      group("/oxil/node1/sac/netmon/", {{"svctype", "n"}, {"svcagent", "fault"}}),
      group("/oxil/agents/fault/", {{"agentid", "7"}}),
      group("/oxil/agents/bareagent/", {{"note", "no numbers"}}),
  };
  // Each cause is the start of the expected reason, so a row may stop early, as "emptyagent" does.
  const struct {
    const char* name;
    const char* cause;
  } cases[] = {
      {"nosuch", "S holds no group /oxil/sac/services/nosuch/"},
      {"alrm", "S holds no group /oxil/sac/services/alrm/; did you mean alarm?"},
      {"netmn", "S holds no group /oxil/sac/services/netmn/"},  // nodes' services: no lookup
      {"netmon",
       "S holds no group /oxil/sac/services/netmon/ (a lookup reads only that group; netmon is "
       "configured under /oxil/node1/sac/netmon/)"},
      {"lonely", "its group /oxil/sac/services/lonely/ has no \"svcagent\", so no agent serves it"},
      {"emptyagent", "its group /oxil/sac/services/emptyagent/ has no \"svcagent\""},
      {"orphan",
       "no agent group for \"svcagent = printer\" in S: add one such as /oxil/agents/printer/ "
       "with \"agentid\""},
      {"bare",
       "the agent group /oxil/agents/bareagent/ that \"svcagent = bareagent\" names has "
       "no \"agentid\""},
      {"alarm",
       "S now holds the service group and its agent's id, so the settings cache "
       "answered from an earlier state"},
  };
  for (const auto& c : cases) {
    const std::string reason = lookupFailureFromGroups(c.name, "S", groups);
    EXPECT_EQ(reason.rfind(c.cause, 0), 0u) << c.name << ": " << reason;
    // The prefix comparison would miss a suggestion added at the end, for example one for "netmn",
    // so its absence is checked separately.
    if (std::string(c.cause).find("did you mean") == std::string::npos) {
      EXPECT_EQ(reason.find("did you mean"), std::string::npos) << c.name << ": " << reason;
    }
  }
}

TEST(StoreReadingTest, OpensTheStoreToNameTheCause) {
  testsupport::TempDir dir;
  // The store has the service but no agent group, so "report" gets through the name, store and
  // service checks and fails at the agent.
  testsupport::SettingsFixture store(
      {{"/oxil/sac/services/report/", {{"svctype", "r"}, {"svcagent", "printagent"}}}});
  // A named variable, because the table keeps only its c_str() pointer.
  const std::string missing = dir.path() + "/none.db";
  const struct {
    std::string name;
    const char* store;
    const char* cause;
  } cases[] = {
      {"report", nullptr, "OXIL_SETTINGS_DB is not set"},
      {"report", "", "OXIL_SETTINGS_DB is not set"},
      {"report", missing.c_str(), "cannot be opened"},
      {"a/b", store.location().c_str(), "holds no '/', '&&&' or '@@@'"},
      {"", store.location().c_str(), "holds no '/', '&&&' or '@@@'"},
      {"x@@@y", store.location().c_str(), "holds no '/', '&&&' or '@@@'"},
      {"report", store.location().c_str(), "no agent group for \"svcagent = printagent\""},
      {"other", store.location().c_str(), "holds no group /oxil/sac/services/other/"},
  };
  for (const auto& c : cases) {
    const std::string reason = lookupFailureReason(c.name, c.store);
    EXPECT_EQ(reason.rfind("no agent id and module id for service ", 0), 0u) << reason;
    // Searched for anywhere, since the fixed head comes before the cause.
    EXPECT_NE(reason.find(c.cause), std::string::npos) << c.name << ": " << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
}

TEST(StoreReadingTest, FindsEachListedServicesGroup) {
  // The bare services path and "/elsewhere/sac/netmon/" must not be matched, though the latter has
  // the right name and entries. The node2 group has two types, and the later "n" is the one that
  // counts.
  const std::list<SimGroup> groups = {
      group("/oxil/sac/services/", {{"svctype", "r"}, {"svcagent", "n"}}),
      group("/oxil/node1/sac/netmon/", {{"svctype", "n"}, {"svcagent", "a"}}),
      group("/elsewhere/sac/netmon/", {{"svctype", "n"}, {"svcagent", "a"}}),
      group("/oxil/node2/sac/netmon/", {{"svctype", "old"}, {"svctype", "n"}, {"svcagent", "a"}}),
      group("/oxil/sac/services/alarm/", {{"svctype", "t"}, {"svcagent", "a"}}),
  };
  // Only type, name and agent take part in the match. The two equal "netmon" records must get
  // node1 and then node2, and "gone" an empty path.
  const std::list<ServiceTypeInfo> records = {
      {0, 0, 1, "n", "netmon", "a"},
      {0, 0, 1, "n", "netmon", "a"},
      {0, 0, 1, "t", "alarm", "a"},
      {0, 0, 1, "gone", "gone", "a"},
  };
  EXPECT_EQ(serviceGroupPaths(records, groups),
            (std::vector<std::string>{"/oxil/node1/sac/netmon/", "/oxil/node2/sac/netmon/",
                                      "/oxil/sac/services/alarm/", ""}));
}

// The listing's and the cache's table (tests/support/TrailingSegmentCases.h).
TEST(StoreReadingTest, AgentNamesFollowTheCachesRule) {
  for (const testsupport::TrailingSegmentCase& c : testsupport::kTrailingSegmentCases) {
    // A starting value that shows whether the function wrote to `name` when it returned false.
    std::string name = "untouched";
    const bool found = agentNameOf(c.path, name);
    EXPECT_EQ(found, c.slashFound) << '"' << c.path << '"';
    EXPECT_EQ(name, c.slashFound ? c.segment : "untouched") << '"' << c.path << '"';
  }
}

// The library's and the cache's table (tests/support/TreeRuleCases.h).
TEST(StoreReadingTest, LookupNamesFollowTheCachesRule) {
  for (const testsupport::LookupNameCase& c : testsupport::kLookupNameCases) {
    EXPECT_EQ(isLookupName(c.name), c.usable) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace yolctl
