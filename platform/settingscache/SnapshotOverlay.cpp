#include "SnapshotOverlay.h"

#include <algorithm>
#include <cmath>

#include "SnapshotBase.h"

namespace oxilsettingscache {
namespace {

// Overlays up to this many groups are never merged.
constexpr std::size_t kSmallestMerge = 256;

}  // namespace

std::shared_ptr<const SnapshotOverlay> SnapshotOverlay::applied(const SnapshotBase& base,
                                                                const SnapshotOverlay* previous,
                                                                const ChangeSet& changes) {
  auto next =
      previous ? std::make_shared<SnapshotOverlay>(*previous) : std::make_shared<SnapshotOverlay>();
  Names names;
  // The old states go first, so that groups of the set may trade paths.
  next->forgetOldStates(base, changes, names);
  if (!next->takeNewStates(base, changes, names)) return nullptr;
  if (next->sharesBasePath(base, changes)) return nullptr;
  next->resolveAgents(base, names);
  return next;
}

// Each group of the set gives up its old state: its path and its share of
// the counts; the name it served as an agent may change hands.
void SnapshotOverlay::forgetOldStates(const SnapshotBase& base, const ChangeSet& changes,
                                      Names& names) {
  std::string_view name;
  for (const auto& [id, group] : changes.groups()) {
    const auto old = changed_.find(id);
    if (old != changed_.end()) {
      if (!old->second) continue;
      if (old->second->agentName(name)) names.emplace_back(name);
      byPath_.erase(old->second->path);
      --live_;
      textDelta_ -= static_cast<long long>(old->second->textBytes());
    } else if (const std::uint32_t number = base.numberOf(id)) {
      if (base.agentName(number - 1, name)) names.emplace_back(name);
    }
  }
}

// Each group of the set takes its new state, masking the base's group of
// its id. False when a group takes a path that another group of the overlay
// holds.
bool SnapshotOverlay::takeNewStates(const SnapshotBase& base, const ChangeSet& changes,
                                    Names& names) {
  std::string_view name;
  for (const auto& [id, group] : changes.groups()) {
    const std::uint32_t number = base.numberOf(id);
    const auto old = changed_.find(id);
    if (number != 0 && old == changed_.end()) maskBaseGroup(base, number - 1);
    if (!group) {
      // Gone: a base group stays masked; one only the overlay had is dropped.
      if (number != 0) {
        changed_[id] = nullptr;
      } else if (old != changed_.end()) {
        changed_.erase(old);
      }
      continue;
    }
    changed_[id] = group;
    if (!byPath_.emplace(group->path, group.get()).second) return false;
    ++live_;
    textDelta_ += static_cast<long long>(group->textBytes());
    if (group->agentName(name)) names.emplace_back(name);
  }
  return true;
}

void SnapshotOverlay::maskBaseGroup(const SnapshotBase& base, std::uint32_t number) {
  ++maskedBase_;
  textDelta_ -= static_cast<long long>(base.groupTextBytes(number));
}

// A path the base still holds under another id: two groups of one path.
bool SnapshotOverlay::sharesBasePath(const SnapshotBase& base, const ChangeSet& changes) const {
  for (const auto& [id, group] : changes.groups()) {
    if (!group) continue;
    const std::uint32_t number = base.number(group->path);
    if (number != 0 && base.id(number - 1) != id && !masks(base.id(number - 1))) return true;
  }
  return false;
}

void SnapshotOverlay::resolveAgents(const SnapshotBase& base, Names& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) agents_[name] = servingAgent(base, name);
}

// Of the groups of `wanted` in the overlay and the base's run of it that
// the overlay does not mask, the one of the highest id.
OverlayAgent SnapshotOverlay::servingAgent(const SnapshotBase& base,
                                           std::string_view wanted) const {
  OverlayAgent agent;
  std::string_view name;
  for (const auto& [id, group] : changed_) {
    if (group && (!agent.found || id > agent.id) && group->agentName(name) && name == wanted) {
      agent = OverlayAgent{true, id, 0, group.get()};
    }
  }
  std::size_t first = 0;
  std::size_t end = 0;
  if (base.agentRun(wanted, first, end)) {
    for (std::size_t i = end; i-- > first;) {
      const std::uint32_t number = base.agent(i);
      if (masks(base.id(number))) continue;
      if (!agent.found || base.id(number) > agent.id) {
        agent = OverlayAgent{true, base.id(number), number, nullptr};
      }
      break;
    }
  }
  return agent;
}

bool SnapshotOverlay::outgrows(const SnapshotBase& base) const {
  const std::size_t mergeAt = std::max<std::size_t>(
      kSmallestMerge,
      static_cast<std::size_t>(4 * std::sqrt(static_cast<double>(base.groupCount()))));
  return changed_.size() > mergeAt;
}

std::size_t SnapshotOverlay::groupCount(const SnapshotBase& base) const {
  return base.groupCount() - maskedBase_ + live_;
}

std::size_t SnapshotOverlay::textBytes(const SnapshotBase& base) const {
  return static_cast<std::size_t>(static_cast<long long>(base.textBytes()) + textDelta_);
}

std::size_t SnapshotOverlay::heapBytes() const {
  // Map nodes, roughly, and the texts.
  std::size_t bytes = (changed_.size() + byPath_.size() + agents_.size()) * 96;
  for (const auto& [id, group] : changed_) {
    if (group) bytes += 2 * group->textBytes() + group->entries.size() * 64;
  }
  return bytes;
}

}  // namespace oxilsettingscache
