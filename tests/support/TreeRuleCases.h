#ifndef YOLCONFIG_TESTS_SUPPORT_TREERULECASES_H_
#define YOLCONFIG_TESTS_SUPPORT_TREERULECASES_H_

// One table per rule of the settings tree, for every place that applies the
// rule: the library's tree rules (src/treerules), which yolctl calls, and
// the settings cache's own copy (a separate library). The rule by which a
// path names an agent has its table in TrailingSegmentCases.h.

#include "TrailingSegmentCases.h"

namespace testsupport {

// A group path's service name: its final '/' dropped, then the text after
// the last '/'.
struct ServiceNameCase {
  const char* path;
  const char* name;
};

inline constexpr ServiceNameCase kServiceNameCases[] = {
    {"/oxil/sac/services/alarm/", "alarm"},
    {"/oxil/sac/services/locale", "locale"},
    {"abc/", "abc"},
    {"abc", "abc"},
    {"/oxil/sac/services//", ""},
    {"/", ""},
    {"", ""},
};

// The service names that never are services; exact bytes, no folding.
struct ReservedNameCase {
  const char* name;
  bool reserved;
};

inline constexpr ReservedNameCase kReservedNameCases[] = {
    {"svcmgr", true},   {"sac", true},      {"services", true}, {"locale", true}, {"Locale", false},
    {"locale ", false}, {"svcmgr2", false}, {"sa", false},      {"alarm", false}, {"", false},
};

// The groups the listing's service criteria select: "/oxil/" X "/sac/" Y
// "/" or a path starting "/oxil/sac/services/".
struct ServicePathCase {
  const char* path;
  bool selected;
};

inline constexpr ServicePathCase kServicePathCases[] = {
    {"/oxil/sac/services/alarm/", true},
    {"/oxil/sac/services/", true},
    {"/oxil/sac/services/locale", true},  // the second pattern wants no final '/'
    {"/oxil/sac/services/a/b/", true},
    {"/oxil/node1/sac/netmon/", true},
    {"/oxil/node1/sac/", false},  // Y "/" needs a '/' after "/sac/"
    {"/oxil/node1/sac//", true},  // Y may be empty
    {"/oxil//sac/x/", true},      // so may X
    {"/oxil/sac/x/", false},      // "/oxil/" and "/sac/" may not share their '/'
    {"/oxil/a/b/sac/c/d/", true},
    {"/oxil/node1/sac/netmon", false},
    {"/elsewhere/sac/netmon/", false},
    {"/OXIL/node1/sac/netmon/", false},
    {"/oxil/", false},
    {"", false},
};

// The names the settings cache takes into a lookup key.
struct LookupNameCase {
  const char* name;
  bool usable;
};

inline constexpr LookupNameCase kLookupNameCases[] = {
    {"alarm", true},  {" Alarm ", true}, {"..", true},   {"a&&b", true}, {"@x", true},
    {"svcmgr", true}, {"", false},       {"a/b", false}, {"/", false},   {"a&&&b", false},
    {"&&&", false},   {"x@@@y", false},  {"@@@", false},
};

// The entry names the listing and the lookup read, as stored.
inline constexpr const char* kSettingNameSpellings[] = {"moduleid", "svctype", "svcagent",
                                                        "agentid", "agenthandle"};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_TREERULECASES_H_
