#ifndef YOLCONFIG_TESTS_SUPPORT_TRAILINGSEGMENTCASES_H_
#define YOLCONFIG_TESTS_SUPPORT_TRAILINGSEGMENTCASES_H_

// The rule by which a group's path names a service's agent, written three
// times since no two of the places may share code: the library's listing
// (src/config/GroupPath.cpp), the settings cache's lookup
// (platform/settingscache/AgentName.cpp) and yolctl's explanations
// (tools/yolctl/StoreReading.cpp). Each unit test runs this one table, so
// that a change to one rule fails until all three agree.

namespace testsupport {

struct TrailingSegmentCase {
  const char* path;
  // A '/' stands before the name (the path names an agent); "/" counts.
  bool slashFound;
  // The name: the component before a final '/', or after the last '/'.
  // Where slashFound is false, what the listing's rule gives all the same.
  const char* segment;
};

inline constexpr TrailingSegmentCase kTrailingSegmentCases[] = {
    {"/oxil/node1/sac/alarm/", true, "alarm"},
    {"/oxil/sac/services/", true, "services"},
    {"/oxil/agents/ag1/", true, "ag1"},
    {"/oxil/agents/fault/", true, "fault"},
    {"/oxil/agents/", true, "agents"},
    {"/oxil/agents/a b/", true, "a b"},
    // A path without its final '/' keeps its whole last component.
    {"/oxil/sac/services/locale", true, "locale"},
    {"/oxil/agents/ag1", true, "ag1"},
    {"/oxil/agents/fault", true, "fault"},
    // No '/' before the name.
    {"ag1/", false, "ag1"},
    {"a/", false, "a"},
    {"ag1", false, "ag1"},
    {"", false, ""},
    // Empty names.
    {"/", true, ""},
    {"//", true, ""},
    {"a//", true, ""},
    {"x//", true, ""},
    {"/x/", true, "x"},
};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_TRAILINGSEGMENTCASES_H_
