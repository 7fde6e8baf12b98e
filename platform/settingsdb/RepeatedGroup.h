#ifndef OXIL_SETTINGSDB_REPEATEDGROUP_H_
#define OXIL_SETTINGSDB_REPEATEDGROUP_H_

#include <list>
#include <set>
#include <string>

#include "settingsdb/SimGroup.h"

namespace oxilsettingsdb {

// Both writers refuse a replacement that names one path twice, with the same
// words, before they write anything: which of the two would win is no rule.
// Returns true and sets `error` when `groups` repeats a path.
inline bool repeatsGroupPath(const std::list<SimGroup>& groups, std::string& error) {
  std::set<std::string> seen;
  for (const SimGroup& group : groups) {
    if (!seen.insert(group.groupPath).second) {
      error = "group " + group.groupPath + " is given twice";
      return true;
    }
  }
  return false;
}

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_REPEATEDGROUP_H_
