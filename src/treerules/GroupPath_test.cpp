#include "treerules/GroupPath.h"

#include <gtest/gtest.h>

#include "TreeRuleCases.h"

namespace yolconfig {
namespace {

// The table is shared with the settings cache's and yolctl's copies of the rule.
TEST(TrailingSegmentTest, NamesTheLastComponent) {
  for (const testsupport::TrailingSegmentCase& c : testsupport::kTrailingSegmentCases) {
    const TrailingSegment got = trailingSegment(c.path);
    EXPECT_EQ(got.slashFound, c.slashFound) << '"' << c.path << '"';
    EXPECT_EQ(got.text, c.segment) << '"' << c.path << '"';
  }
}

TEST(ServiceNameTest, DropsTheFinalSlashThenTakesTheLastComponent) {
  for (const testsupport::ServiceNameCase& c : testsupport::kServiceNameCases) {
    EXPECT_EQ(serviceName(c.path), c.name) << '"' << c.path << '"';
  }
}

}  // namespace
}  // namespace yolconfig
