#include "settingscache/AgentName.h"

#include <gtest/gtest.h>

namespace OxilSetting::cache {
namespace {

TEST(AgentNameTest, FollowsTheListingsRuleForAgentPaths) {
  struct Case {
    const char* path;
    bool named;
    const char* name;
  };
  const Case cases[] = {
      {"/oxil/agents/ag1/", true, "ag1"},
      {"/oxil/node1/sac/alarm/", true, "alarm"},
      // Without the final '/', the last component still counts in full.
      {"/oxil/agents/ag1", true, "ag1"},
      {"/oxil/sac/services/locale", true, "locale"},
      {"/oxil/agents/", true, "agents"},
      // No '/' before the name: no agent.
      {"ag1/", false, ""},
      {"ag1", false, ""},
      {"", false, ""},
      {"/", true, ""},
      {"//", true, ""},
      {"a//", true, ""},
      {"/x/", true, "x"},
      {"/oxil/agents/a b/", true, "a b"},
  };
  for (const Case& c : cases) {
    std::string_view name = "untouched";
    EXPECT_EQ(agentNameOf(c.path, name), c.named) << '"' << c.path << '"';
    EXPECT_EQ(name, c.named ? c.name : "untouched") << '"' << c.path << '"';
  }
}

}  // namespace
}  // namespace OxilSetting::cache
