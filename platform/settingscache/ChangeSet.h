#ifndef OXIL_SETTINGSCACHE_CHANGESET_H_
#define OXIL_SETTINGSCACHE_CHANGESET_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxilsettingscache {

class SnapshotRows;

// A group's state as a change set gives it. Immutable once in a set, so that
// overlays made from the set may share it.
struct ChangedGroup {
  std::string path;
  std::vector<std::pair<std::string, std::string>> entries;  // by name, one a name

  bool value(std::string_view name, std::string_view& out) const {
    const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                     [](const auto& e, std::string_view n) { return e.first < n; });
    if (it == entries.end() || it->first != name) return false;
    out = it->second;
    return true;
  }
  // The name it serves as an agent group (AgentName.h); false when it is no
  // agent group.
  bool agentName(std::string_view& name) const;
  // Bytes of its path, entry names and values.
  std::size_t textBytes() const;
};

// The rows of one change, resolved: each group id that they name, once and
// ascending, with its state now, or null when the group is gone. A group row
// names its id (the last row of an id counts); a changed() row alone names
// a group that is gone. Entries take the rules of a whole load (one a name,
// the higher entry id winning); those of an id without a group row belong
// to nothing and are dropped.
class ChangeSet {
 public:
  using Group = std::pair<std::int64_t, std::shared_ptr<const ChangedGroup>>;

  explicit ChangeSet(const SnapshotRows& rows);

  const std::vector<Group>& groups() const { return groups_; }

 private:
  std::vector<Group> groups_;  // ascending ids
};

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_CHANGESET_H_
