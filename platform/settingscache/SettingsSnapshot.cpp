/*
 * Answers lookups from an immutable base and an optional overlay of later changes. A lookup asks
 * the overlay first and turns to the base only for what the overlay does not decide; both kinds of
 * hit come back as a Found, which the answer is then read from. Applying changes leaves this
 * snapshot as it is and returns another, which shares the base or, once the overlay has outgrown
 * it, has a new base merged from both.
 */
#include "SettingsSnapshot.h"

#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "ChangeSet.h"
#include "EntryNames.h"
#include "SnapshotBase.h"
#include "SnapshotOverlay.h"
#include "SnapshotRows.h"

namespace oxilsettingscache {
namespace {

// What a service shows for an entry its group or its agent group lacks.
constexpr std::string_view kDefaultModuleId = "1";
constexpr std::string_view kMissingAgentNumber = "0";
// Service paths up to this length are put together on the stack.
constexpr std::size_t kStackPath = 512;

// The end hint saves the tree search when names arrive in ascending order. Any other order still
// gives a correct map, and a name already there keeps its first value.
void emplaceBack(SettingsSnapshot::Params& out, std::string_view name, std::string_view value) {
  out.emplace_hint(out.end(), std::piecewise_construct,
                   std::forward_as_tuple(name.data(), name.size()),
                   std::forward_as_tuple(value.data(), value.size()));
}

void emplace(SettingsSnapshot::Params& out, std::string_view name, std::string_view value) {
  out.emplace(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
              std::forward_as_tuple(value.data(), value.size()));
}

}  // namespace

// A group as a lookup finds it: in the base or in the overlay.
struct SettingsSnapshot::Found {
  // At most one of `base` and `group` is set, and neither means not found. `number` counts from 0
  // and has a meaning only with `base`.
  const SnapshotBase* base = nullptr;
  std::uint32_t number = 0;
  const ChangedGroup* group = nullptr;

  explicit operator bool() const { return base != nullptr || group != nullptr; }
  template <typename Each>
  void forEach(Each each) const {
    if (group != nullptr) {
      for (const auto& [name, value] : group->entries) each(name, value);
      return;
    }
    base->forEachEntry(number, each);
  }
  bool value(std::string_view name, std::string_view& out) const {
    return group != nullptr ? group->value(name, out) : base->value(number, name, out);
  }
};

std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::build(SnapshotRows& rows) {
  return std::shared_ptr<const SettingsSnapshot>(
      new SettingsSnapshot(SnapshotBase::build(rows), nullptr));
}

SettingsSnapshot::SettingsSnapshot(std::shared_ptr<const SnapshotBase> base,
                                   std::shared_ptr<const SnapshotOverlay> overlay)
    : base_(std::move(base)), overlay_(std::move(overlay)) {}

SettingsSnapshot::SettingsSnapshot(const std::list<SimGroup>& groups) {
  SnapshotRows rows(std::numeric_limits<std::size_t>::max());
  // Ids are given by position, 1, 2, 3 and so on, so of two groups with one path the later in the
  // list has the higher id and counts.
  std::int64_t id = 0;
  std::int64_t entry = 0;
  for (const SimGroup& group : groups) {
    rows.group(++id, group.groupPath);
    for (const SimPara& para : group.params) rows.entry(id, ++entry, para.name, para.value);
  }
  base_ = SnapshotBase::build(rows);
}

// Asking the base is enough: applied() returns null rather than put an overlay over it that makes
// two groups of one path.
bool SettingsSnapshot::takesChanges() const { return !base_->duplicatePaths(); }

SettingsSnapshot::Found SettingsSnapshot::find(std::string_view path) const {
  Found found;
  if (overlay_) {
    if (const ChangedGroup* group = overlay_->group(path)) {
      found.group = group;
      return found;
    }
  }
  const std::uint32_t number = base_->number(path);
  // The base numbers its hits from 1, with 0 for none. A masked hit is out of date: if a change
  // moved a group from /a/ to /b/, the base still finds it at /a/, and only the mask hides it
  // there.
  if (number == 0 || (overlay_ && overlay_->masks(base_->id(number - 1)))) return found;
  found.base = base_.get();
  found.number = number - 1;
  return found;
}

SettingsSnapshot::Found SettingsSnapshot::findAgent(std::string_view name) const {
  Found found;
  if (overlay_) {
    if (const OverlayAgent* agent = overlay_->agent(name)) {
      // The overlay knows that no group serves this name any more, so falling back to the base
      // would bring back an agent that is gone.
      if (!agent->found) return found;
      if (agent->group != nullptr) {
        found.group = agent->group;
      } else {
        // The overlay has an opinion on this name, yet the group that serves it now is an
        // unchanged one in the base.
        found.base = base_.get();
        found.number = agent->baseGroup;
      }
      return found;
    }
  }
  // Not touched by the overlay: the last of the base's run serves.
  const std::uint32_t last = base_->agentLast(name);
  if (last == 0) return found;
  found.base = base_.get();
  found.number = base_->agent(last - 1);
  return found;
}

bool SettingsSnapshot::group(std::string_view path, Params& out) const {
  const Found found = find(path);
  if (!found) return false;
  out.clear();
  found.forEach(
      [&](std::string_view name, std::string_view value) { emplaceBack(out, name, value); });
  return true;
}

bool SettingsSnapshot::hasGroup(std::string_view path) const {
  return static_cast<bool>(find(path));
}

// Copies the group's own entries first and adds the defaults and the agent's numbers afterwards.
// `agentName` is a view into the snapshot's text, used after the loop has ended, so the text must
// outlive the callback.
bool SettingsSnapshot::serviceInfo(std::string_view path, Params& out) const {
  const Found own = find(path);
  if (!own) return false;
  out.clear();
  bool hasModule = false;
  bool hasAgent = false;
  std::string_view agentName;
  own.forEach([&](std::string_view name, std::string_view value) {
    // Only the serving agent speaks for the agent numbers.
    if (name == kAgentId || name == kAgentHandle) return;
    if (name == kModuleId) hasModule = true;
    if (name == kServiceAgent) {
      hasAgent = true;
      agentName = value;
    }
    emplaceBack(out, name, value);
  });
  // An empty "moduleid" counts as present and stays empty; only a missing one becomes "1".
  if (!hasModule) emplace(out, kModuleId, kDefaultModuleId);
  // An empty "svcagent" names no agent, as in the listing.
  if (!hasAgent || agentName.empty()) return true;
  const Found agent = findAgent(agentName);
  if (!agent) return true;
  // Both start at "0" and the results of value() are ignored, so an agent with only a handle of 31
  // gives "agentid" 0 and "agenthandle" 31.
  std::string_view id = kMissingAgentNumber;
  std::string_view handle = kMissingAgentNumber;
  agent.value(kAgentId, id);
  agent.value(kAgentHandle, handle);
  emplace(out, kAgentId, id);
  emplace(out, kAgentHandle, handle);
  return true;
}

bool SettingsSnapshot::serviceInfo(std::string_view base, std::string_view name,
                                   Params& out) const {
  const std::size_t size = base.size() + name.size() + 1;
  // The 1 in `size` is the closing slash. A path of exactly 512 bytes still fits the stack, with
  // the slash at index 511.
  if (size > kStackPath) {
    std::string path;
    path.reserve(size);
    path.append(base).append(name).push_back('/');
    return serviceInfo(std::string_view(path), out);
  }
  char path[kStackPath];
  std::memcpy(path, base.data(), base.size());
  std::memcpy(path + base.size(), name.data(), name.size());
  path[size - 1] = '/';
  return serviceInfo(std::string_view(path, size), out);
}

std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::applied(const ChangeSet& changes) const {
  if (!takesChanges()) return nullptr;
  auto overlay = SnapshotOverlay::applied(*base_, overlay_.get(), changes);
  if (!overlay) return nullptr;  // two groups of one path
  if (overlay->outgrows(*base_)) return merged(*overlay);
  return std::shared_ptr<const SettingsSnapshot>(new SettingsSnapshot(base_, std::move(overlay)));
}

std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::applied(
    const SnapshotRows& changes) const {
  // Checked here as well as in the overload, so that no ChangeSet is built for a snapshot that
  // would refuse it.
  if (!takesChanges()) return nullptr;
  return applied(ChangeSet(changes));
}

// Base and overlay as one new base: the base's groups that the overlay does
// not mask, and the overlay's that are not gone.
std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::merged(
    const SnapshotOverlay& overlay) const {
  const SnapshotBase& base = *base_;
  SnapshotRows rows(std::numeric_limits<std::size_t>::max());
  // Entries get fresh ascending ids, while groups keep theirs: later change sets name groups by
  // id, and the highest id decides which agent group serves.
  std::int64_t entry = 0;
  for (std::uint32_t g = 0; g < base.groupCount(); ++g) {
    const std::int64_t id = base.id(g);
    if (overlay.masks(id)) continue;
    rows.group(id, base.path(g));
    base.forEachEntry(g, [&](std::string_view name, std::string_view value) {
      rows.entry(id, ++entry, name, value);
    });
  }
  for (const auto& [id, group] : overlay.changed()) {
    // A null group stands for one that is gone, and so gives the new base no rows.
    if (!group) continue;
    rows.group(id, group->path);
    for (const auto& [name, value] : group->entries) rows.entry(id, ++entry, name, value);
  }
  return build(rows);
}

// Snapshots over one base each count it in full, so adding up their figures counts it more than
// once.
std::size_t SettingsSnapshot::heapBytes() const {
  return base_->heapBytes() + (overlay_ ? overlay_->heapBytes() : 0);
}

std::size_t SettingsSnapshot::textBytes() const {
  return overlay_ ? overlay_->textBytes(*base_) : base_->textBytes();
}

std::size_t SettingsSnapshot::groupCount() const {
  return overlay_ ? overlay_->groupCount(*base_) : base_->groupCount();
}

// Groups that are gone count too, since the overlay keeps an entry for them.
std::size_t SettingsSnapshot::overlayGroups() const {
  return overlay_ ? overlay_->changed().size() : 0;
}

}  // namespace oxilsettingscache
