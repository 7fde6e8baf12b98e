/*
 * Runs nearGroups() on a table of mistyped and unrelated paths, then checks that several near
 * groups come back together and in order.
 */
#include "NearGroups.h"

#include <gtest/gtest.h>

namespace oxilsettings {
namespace {

TEST(NearGroupsTest, FindsWhatAMistypedPathMeant) {
  const std::vector<std::string> existing = {"/oxil/sac/services/alarm/",
                                             "/oxil/sac/services/billing/",
                                             "/oxil/node1/sac/netmon/", "/oxil/agents/faultagent/"};
  // Each row pairs a typed path with the groups expected for it. "servics/alrm" lacks two letters,
  // one more than a near path may; "node2" differs from "node1" by a digit alone, which never
  // counts as a slip.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      // A leading or final '/'.
      {"/oxil/sac/services/alarm", {"/oxil/sac/services/alarm/"}},
      {"oxil/sac/services/alarm/", {"/oxil/sac/services/alarm/"}},
      // Case and blanks at either end.
      {"/oxil/sac/services/Alarm/", {"/oxil/sac/services/alarm/"}},
      {"/OXIL/SAC/SERVICES/ALARM/", {"/oxil/sac/services/alarm/"}},
      {" /oxil/sac/services/alarm/", {"/oxil/sac/services/alarm/"}},
      {"/oxil/sac/services/alarm/\t", {"/oxil/sac/services/alarm/"}},
      // One edit.
      {"/oxil/sac/service/alarm/", {"/oxil/sac/services/alarm/"}},
      {"/oxil/sac/services/alarms/", {"/oxil/sac/services/alarm/"}},
      {"/oxil/sac/services/alerm/", {"/oxil/sac/services/alarm/"}},
      {"/oxil/agents/faultagen/", {"/oxil/agents/faultagent/"}},
      // Nothing near: two edits, a digit for a digit, the group itself.
      {"/oxil/sac/services/trace/", {}},
      {"/oxil/sac/servics/alrm/", {}},
      {"/oxil/node2/sac/netmon/", {}},
      {"/oxil/sac/services/alarm/", {}},
      {"/new/", {}},
      {"", {}},
  };
  for (const auto& [path, near] : cases) {
    EXPECT_EQ(nearGroups(path, existing), near) << "'" << path << "'";
  }
}

TEST(NearGroupsTest, NamesEveryNearGroupInStoreOrder) {
  const std::vector<std::string> existing = {"/a/bc/", "/a/BC/", "/a/b/"};
  // The path folds to "a/bc". The first two groups fold to the same text and the third to "a/b",
  // one deletion away, so all three return in the order given.
  EXPECT_EQ(nearGroups("/a/Bc/", existing), existing);
}

}  // namespace
}  // namespace oxilsettings
