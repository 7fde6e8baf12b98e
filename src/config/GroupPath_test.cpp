/*
 * Checks the two rules that cut a name out of a group path: trailingSegment() against a shared
 * case table, and serviceName() against the cases listed here.
 */
#include "config/GroupPath.h"

#include <gtest/gtest.h>

#include "TrailingSegmentCases.h"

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

// Only one final slash is dropped: "/oxil/sac/services//" becomes "/oxil/sac/services/", whose
// last component is empty. A path without any slash is its own name.
TEST(ServiceNameTest, DropsTheFinalSlashThenTakesTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/oxil/sac/services/alarm/", "alarm"},
      {"/oxil/sac/services/locale", "locale"},
      {"abc/", "abc"},
      {"abc", "abc"},
      {"/oxil/sac/services//", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(serviceName(path), name) << '"' << path << '"';
}

}  // namespace
}  // namespace yolconfig
