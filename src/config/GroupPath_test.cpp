#include "config/GroupPath.h"

#include <gtest/gtest.h>

namespace yolconfig {
namespace {

TEST(TrailingSegmentTest, NamesTheLastComponent) {
  struct Case {
    const char* path;
    bool slashFound;
    const char* segment;
  };
  const Case cases[] = {
      {"/oxil/node1/sac/alarm/", true, "alarm"},
      {"/oxil/sac/services/", true, "services"},
      {"/oxil/agents/ag1/", true, "ag1"},
      // A path without its final '/' keeps its whole last component.
      {"/oxil/sac/services/locale", true, "locale"},
      {"/oxil/agents/ag1", true, "ag1"},
      {"ag1/", false, "ag1"},
      {"ag1", false, "ag1"},
      {"/", true, ""},
      {"//", true, ""},
      {"a//", true, ""},
      {"/x/", true, "x"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const TrailingSegment got = trailingSegment(c.path);
    EXPECT_EQ(got.slashFound, c.slashFound) << '"' << c.path << '"';
    EXPECT_EQ(got.text, c.segment) << '"' << c.path << '"';
  }
}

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
