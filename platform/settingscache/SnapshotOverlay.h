#ifndef OXIL_SETTINGSCACHE_SNAPSHOTOVERLAY_H_
#define OXIL_SETTINGSCACHE_SNAPSHOTOVERLAY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ChangeSet.h"

namespace oxilsettingscache {

class SnapshotBase;

// Who serves an agent name, resolved across a base and its overlay.
struct OverlayAgent {
  bool found = false;
  std::int64_t id = 0;
  std::uint32_t baseGroup = 0;          // the base's group number, when `group` is null
  const ChangedGroup* group = nullptr;  // the overlay's group, or null: the base's
};

// The groups changed since a base was built, over that base: the state of
// each now (null when gone, which masks a base group of its id), by id and
// by path, and the agent names whose serving group a change touched.
// Immutable once made; a change set makes a new overlay from the last
// (applied()), at a cost in proportion to the set and the overlay.
class SnapshotOverlay {
 public:
  using Changed = std::map<std::int64_t, std::shared_ptr<const ChangedGroup>>;

  // `previous` (null: none) over `base`, with `changes` applied. Null when
  // the result would give two groups one path.
  static std::shared_ptr<const SnapshotOverlay> applied(const SnapshotBase& base,
                                                        const SnapshotOverlay* previous,
                                                        const ChangeSet& changes);

  // Every group changed since the base.
  const Changed& changed() const { return changed_; }
  // Whether the overlay speaks for `id`, so that the base's group of that id
  // no longer counts.
  bool masks(std::int64_t id) const { return changed_.count(id) != 0; }
  // The group now at `path`, or null.
  const ChangedGroup* group(std::string_view path) const {
    const auto it = byPath_.find(path);
    return it != byPath_.end() ? it->second : nullptr;
  }
  // Who serves `name`; null when no change touched it, so that the base's
  // run decides.
  const OverlayAgent* agent(std::string_view name) const {
    const auto it = agents_.find(name);
    return it != agents_.end() ? &it->second : nullptr;
  }

  // True once it holds more groups than merging it into a new base is worth:
  // about four times the square root of the base's groups, so that the cost
  // of applying change sets stays amortized.
  bool outgrows(const SnapshotBase& base) const;
  // Of base and overlay together.
  std::size_t groupCount(const SnapshotBase& base) const;
  std::size_t textBytes(const SnapshotBase& base) const;
  // Its own bytes on the heap, roughly.
  std::size_t heapBytes() const;

 private:
  // Agent names whose serving group may change.
  using Names = std::vector<std::string>;

  // The steps of applied(), in order.
  void forgetOldStates(const SnapshotBase& base, const ChangeSet& changes, Names& names);
  bool takeNewStates(const SnapshotBase& base, const ChangeSet& changes, Names& names);
  bool sharesBasePath(const SnapshotBase& base, const ChangeSet& changes) const;
  void resolveAgents(const SnapshotBase& base, Names& names);

  void maskBaseGroup(const SnapshotBase& base, std::uint32_t number);
  OverlayAgent servingAgent(const SnapshotBase& base, std::string_view name) const;

  Changed changed_;
  std::map<std::string, const ChangedGroup*, std::less<>> byPath_;
  std::map<std::string, OverlayAgent, std::less<>> agents_;
  std::size_t maskedBase_ = 0;  // base groups that `changed_` masks
  std::size_t live_ = 0;        // groups of `changed_` that are not gone
  long long textDelta_ = 0;     // text bytes against the base's
};

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_SNAPSHOTOVERLAY_H_
