#include "AgentName.h"

#include <gtest/gtest.h>

#include "TrailingSegmentCases.h"

namespace oxilsettingscache {
namespace {

// The listing's table (src/config/GroupPath_test.cpp): a path with no '/'
// before its name names no agent.
TEST(AgentNameTest, FollowsTheListingsRuleForAgentPaths) {
  for (const testsupport::TrailingSegmentCase& c : testsupport::kTrailingSegmentCases) {
    std::string_view name = "untouched";
    EXPECT_EQ(agentNameOf(c.path, name), c.slashFound) << '"' << c.path << '"';
    EXPECT_EQ(name, c.slashFound ? c.segment : "untouched") << '"' << c.path << '"';
  }
}

}  // namespace
}  // namespace oxilsettingscache
