#ifndef YOLCONFIG_TESTS_SUPPORT_GROUPTEXT_H_
#define YOLCONFIG_TESTS_SUPPORT_GROUPTEXT_H_

// Test support: query groups as one line per group ("ID PATH: name=value
// ..."), so that two results compare as text and a failure shows both.

#include <list>
#include <string>

#include "settingsdb/SimGroup.h"

namespace testsupport {

// The group id leads each line only when `withIds`.
inline std::string describeGroups(const std::list<SimGroup>& groups, bool withIds = true) {
  std::string out;
  for (const SimGroup& g : groups) {
    if (withIds) out += g.groupId + " ";
    out += g.groupPath + ":";
    for (const SimPara& p : g.params) out += " " + p.name + "=" + p.value;
    out += "\n";
  }
  return out;
}

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_GROUPTEXT_H_
