#ifndef OXIL_SETTINGSDB_TOOLS_NEARGROUPS_H_
#define OXIL_SETTINGSDB_TOOLS_NEARGROUPS_H_

// Which existing groups a new group path most likely meant: a mistyped path
// would leave a stray group beside the one it meant, which nothing reads.

#include <string>
#include <vector>

namespace oxilsettings {

// The paths of `existing` (in their order) that `path` is near, unless it is
// one of them. Both are read without blanks at either end, without their
// leading and final '/', and in lower case; then they are near when they
// are the same, or one byte inserted, deleted or replaced away, except one
// digit replaced by another (node1 and node2 are meant to differ).
std::vector<std::string> nearGroups(const std::string& path,
                                    const std::vector<std::string>& existing);

}  // namespace oxilsettings

#endif  // OXIL_SETTINGSDB_TOOLS_NEARGROUPS_H_
