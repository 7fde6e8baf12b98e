#ifndef OXIL_SETTINGSCACHE_SNAPSHOTBASE_H_
#define OXIL_SETTINGSCACHE_SNAPSHOTBASE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "AgentName.h"
#include "SnapshotRows.h"
#include "SnapshotText.h"

namespace oxilsettingscache {

// The bulk of a snapshot: every group of a whole load as fixed-size records
// (ids, path and entry positions) over texts in blocks, with open-addressing
// tables of record numbers by path and by agent name. A group is addressed
// by its number, its place in ascending id order. Immutable once built, so
// that any number of threads may read it and overlays may share it.
class SnapshotBase {
 public:
  // The whole tree in `rows`, which it leaves empty. Throws std::bad_alloc,
  // and std::length_error past 4 G rows or 4 GiB of texts.
  static std::shared_ptr<const SnapshotBase> build(SnapshotRows& rows);

  std::size_t groupCount() const { return ids_.size(); }
  std::int64_t id(std::uint32_t group) const { return ids_[group]; }
  std::string_view path(std::uint32_t group) const { return pathPiece(text_, paths_[group]); }
  // Group number + 1 of the group at `wanted`, or 0. Of two groups of one
  // path, the one of the higher id.
  std::uint32_t number(std::string_view wanted) const {
    return lookUp(groupIndex_, hashOf(wanted), [&](std::uint32_t g) { return path(g) == wanted; });
  }
  // Group number + 1 of `id`, or 0.
  std::uint32_t numberOf(std::int64_t id) const {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    return it != ids_.end() && *it == id ? static_cast<std::uint32_t>(it - ids_.begin()) + 1 : 0;
  }
  // Each entry of `group` as `each(name, value)`, by name, until `each`
  // returns true; true then.
  template <typename Each>
  bool findEntry(std::uint32_t group, Each each) const {
    for (std::uint32_t e = firstEntry_[group]; e < firstEntry_[group + 1]; ++e) {
      std::string_view name;
      std::string_view value;
      entryPiece(text_, entries_[e], name, value);
      if (each(name, value)) return true;
    }
    return false;
  }
  template <typename Each>
  void forEachEntry(std::uint32_t group, Each each) const {
    findEntry(group, [&](std::string_view name, std::string_view value) {
      each(name, value);
      return false;
    });
  }
  bool value(std::uint32_t group, std::string_view name, std::string_view& out) const {
    return findEntry(group, [&](std::string_view n, std::string_view v) {
      if (n != name) return false;
      out = v;
      return true;
    });
  }
  // Bytes of the group's path, entry names and values.
  std::size_t groupTextBytes(std::uint32_t group) const;
  // The name `group` serves as an agent group (AgentName.h); false when it
  // is no agent group.
  bool agentName(std::uint32_t group, std::string_view& name) const;

  // The agent groups, ordered by name, then number; a name's run ends in the
  // group that serves it.
  std::uint32_t agent(std::size_t position) const { return agents_[position]; }
  // The position of the last of the run of `name` plus 1, or 0.
  std::uint32_t agentLast(std::string_view name) const {
    return lookUp(agentIndex_, hashOf(name),
                  [&](std::uint32_t i) { return memberName(agents_[i]) == name; });
  }
  // The run of `name`: [first, end). False when there is none.
  bool agentRun(std::string_view name, std::size_t& first, std::size_t& end) const;

  bool duplicatePaths() const { return duplicatePaths_; }
  // Bytes of text it answers from: every path, entry name and value.
  std::size_t textBytes() const { return textBytes_; }
  std::size_t heapBytes() const;

 private:
  using GroupRow = SnapshotRows::GroupRow;
  using EntryRow = SnapshotRows::EntryRow;

  static std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }
  // The record number + 1 under an equal key (`same` tells), or 0.
  template <typename Same>
  static std::uint32_t lookUp(const std::vector<std::uint32_t>& index, std::uint64_t hash,
                              Same same) {
    const std::size_t mask = index.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = index[i];
      if (slot == 0 || same(slot - 1)) return slot;
    }
  }

  SnapshotBase() = default;
  // The steps of build(), in order.
  void takeGroups(const std::deque<GroupRow>& groups, const std::deque<EntryRow>& entries);
  void addGroup(std::int64_t id, std::uint32_t path, std::vector<std::uint32_t>& entries);
  void trimEntries();
  void indexPaths();
  void indexAgents();

  // The agent name of a member of `agents_`, which holds only agent groups.
  std::string_view memberName(std::uint32_t group) const {
    std::string_view name;
    agentNameOf(path(group), name);
    return name;
  }
  std::string_view entryName(std::uint32_t piece) const;

  SnapshotText text_;
  std::vector<std::int64_t> ids_;          // ascending, by group number
  std::vector<std::uint32_t> paths_;       // path pieces
  std::vector<std::uint32_t> firstEntry_;  // one more than the groups
  std::vector<std::uint32_t> entries_;     // entry pieces, by name within a group, one a name
  std::vector<std::uint32_t> groupIndex_;  // group numbers by path
  std::vector<std::uint32_t> agents_;      // agent group numbers by agent name, then number
  std::vector<std::uint32_t> agentIndex_;  // positions in `agents_` of each name's last
  bool duplicatePaths_ = false;
  std::size_t textBytes_ = 0;
};

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_SNAPSHOTBASE_H_
