/*
 * Holds the settings groups in memory as an immutable snapshot and answers lookups by path and by
 * service. build() sorts loaded rows into a base of flat arrays with hash indexes; applied() lays
 * changed groups over the same shared base, or merges both into a new base once the overlay has
 * grown. Lookups ask the overlay first, then the base, leaving out base groups the overlay masks.
 * serviceInfo() joins a service's entries with the numbers of the agent group its "svcagent"
 * names; of several agent groups with one name, the highest id serves.
 */
#include "SettingsSnapshot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "AgentName.h"
#include "SnapshotLoader.h"

namespace oxilsettingscache {
namespace {

constexpr std::string_view kAgentId = "agentid";
constexpr std::string_view kAgentHandle = "agenthandle";
constexpr std::string_view kModuleId = "moduleid";
constexpr std::string_view kServiceAgent = "svcagent";
// What a service shows for an entry its group or its agent group lacks.
constexpr std::string_view kDefaultModuleId = "1";
constexpr std::string_view kMissingAgentNumber = "0";
// Service paths up to this length are put together on the stack.
constexpr std::size_t kStackPath = 512;
// Overlays up to this many groups are never merged.
constexpr std::size_t kSmallestMerge = 256;

std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// A table of at least twice `count` slots, a power of two.
std::size_t slotsFor(std::size_t count) {
  // At least half the slots stay empty, which ends every probe, and a power of two lets `size - 1`
  // serve as the mask. For 9 entries 16 is less than 18, so the table gets 32 slots.
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  return slots;
}

// Puts `value` + 1 into `index`, or replaces the slot of an equal key
// (`same` tells); true when it replaced one. The table never fills.
template <typename Same>
bool place(std::vector<std::uint32_t>& index, std::uint64_t hash, std::uint32_t value, Same same) {
  // Linear probing: a taken slot passes the entry on to the next, and in a table of 16 slot 15 is
  // followed by slot 0. Zero marks an empty slot, which is why `value` + 1 is stored.
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t& slot = index[i];
    if (slot == 0 || same(slot - 1)) {
      const bool replaced = slot != 0;
      slot = value + 1;
      return replaced;
    }
  }
}

// The record number + 1 under an equal key, or 0.
template <typename Same>
std::uint32_t lookUp(const std::vector<std::uint32_t>& index, std::uint64_t hash, Same same) {
  // Must probe in the same order as place(). Nothing is ever removed from an index, so the first
  // empty slot proves the key absent.
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = index[i];
    if (slot == 0 || same(slot - 1)) return slot;
  }
}

// The hint makes each insertion constant time when names arrive in ascending order, as forEach()
// gives them.
void emplaceBack(SettingsSnapshot::Params& out, std::string_view name, std::string_view value) {
  out.emplace_hint(out.end(), std::piecewise_construct,
                   std::forward_as_tuple(name.data(), name.size()),
                   std::forward_as_tuple(value.data(), value.size()));
}

// For names added after the sorted entries; a name already in the map would keep its value.
void emplace(SettingsSnapshot::Params& out, std::string_view name, std::string_view value) {
  out.emplace(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
              std::forward_as_tuple(value.data(), value.size()));
}

// Swaps with an empty container because clear() need not give memory back. build() does this
// before it allocates the indexes, which keeps its peak memory lower.
template <typename Deque>
void release(Deque& rows) {
  Deque().swap(rows);
}

}  // namespace

// Read-only once built, and shared by snapshots that differ only in their overlay. A group number
// is a position in `ids` and `paths`; its entries lie from firstEntry[g] up to, not including,
// firstEntry[g + 1]. With firstEntry {0, 2, 5}, group 1 owns positions 2, 3 and 4 of `entries`.
struct SettingsSnapshot::Base {
  SnapshotText text;
  std::vector<std::int64_t> ids;          // ascending, by group number
  std::vector<std::uint32_t> paths;       // path pieces
  std::vector<std::uint32_t> firstEntry;  // one more than the groups
  std::vector<std::uint32_t> entries;     // entry pieces, by name within a group, one a name
  std::vector<std::uint32_t> groupIndex;  // group numbers by path
  std::vector<std::uint32_t> agents;      // agent group numbers by agent name, then number
  std::vector<std::uint32_t> agentIndex;  // positions in `agents` of each name's last
  // Set when two groups have one path. `groupIndex` then knows only the later one, and masking it
  // would hide the earlier one too, so applied() refuses such a base.
  bool duplicatePaths = false;
  std::size_t textBytes = 0;

  std::string_view path(std::uint32_t group) const { return pathPiece(text, paths[group]); }
  std::uint32_t number(std::string_view wanted) const {
    return lookUp(groupIndex, hashOf(wanted), [&](std::uint32_t g) { return path(g) == wanted; });
  }
  // Group number + 1 of `id`, or 0.
  std::uint32_t numberOf(std::int64_t id) const {
    const auto it = std::lower_bound(ids.begin(), ids.end(), id);
    return it != ids.end() && *it == id ? static_cast<std::uint32_t>(it - ids.begin()) + 1 : 0;
  }
  // Leaves `out` as it was when the name is missing; serviceInfo() relies on that for its "0"
  // defaults.
  bool value(std::uint32_t group, std::string_view name, std::string_view& out) const {
    for (std::uint32_t e = firstEntry[group]; e < firstEntry[group + 1]; ++e) {
      std::string_view n;
      std::string_view v;
      entryPiece(text, entries[e], n, v);
      if (n == name) {
        out = v;
        return true;
      }
    }
    return false;
  }
  // An agent group is one with an "agentid" or "agenthandle" entry, whatever its value, and a path
  // that gives a name: "/oxil/agents/ag1/" gives "ag1".
  bool agentName(std::uint32_t group, std::string_view& name) const {
    std::string_view ignored;
    if (!value(group, kAgentId, ignored) && !value(group, kAgentHandle, ignored)) return false;
    return agentNameOf(path(group), name);
  }
  // The agent name of a member of `agents`, which holds only agent groups.
  std::string_view memberName(std::uint32_t group) const {
    std::string_view name;
    agentNameOf(path(group), name);
    return name;
  }
  // The position in `agents` of the last group of the name, the one that
  // serves it, plus 1, or 0.
  std::uint32_t agentLast(std::string_view name) const {
    return lookUp(agentIndex, hashOf(name),
                  [&](std::uint32_t i) { return memberName(agents[i]) == name; });
  }
  // The run of `agents` of one name: [first, end).
  bool agentRun(std::string_view name, std::size_t& first, std::size_t& end) const {
    // The index gives the last position plus 1, which is already the exclusive end; the start is
    // found by walking back. For a name at positions 4 to 6 agentLast() gives 7, and the run is
    // [4, 7).
    const std::uint32_t found = agentLast(name);
    if (found == 0) return false;
    end = found;
    first = end - 1;
    while (first > 0 && memberName(agents[first - 1]) == name) --first;
    return true;
  }
  std::size_t heapBytes() const {
    return text.heapBytes() + ids.capacity() * sizeof(std::int64_t) +
           (paths.capacity() + firstEntry.capacity() + entries.capacity() + groupIndex.capacity() +
            agents.capacity() + agentIndex.capacity()) *
               sizeof(std::uint32_t);
  }
};

// Owns its texts, so it outlives the loader that brought the change. Successive overlays share it
// unchanged.
struct SettingsSnapshot::OverlayGroup {
  std::int64_t id = 0;
  std::string path;
  std::vector<std::pair<std::string, std::string>> entries;  // by name, one a name

  bool value(std::string_view name, std::string_view& out) const {
    // Binary search, so applied() must have sorted `entries` before the first call.
    const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                     [](const auto& e, std::string_view n) { return e.first < n; });
    if (it == entries.end() || it->first != name) return false;
    out = it->second;
    return true;
  }
  bool agentName(std::string_view& name) const {
    std::string_view ignored;
    if (!value(kAgentId, ignored) && !value(kAgentHandle, ignored)) return false;
    return agentNameOf(path, name);
  }
  std::size_t textBytes() const {
    std::size_t bytes = path.size();
    for (const auto& [name, value] : entries) bytes += name.size() + value.size();
    return bytes;
  }
};

// Who serves an agent name, resolved across base and overlay.
struct OverlayAgent {
  bool found = false;
  std::int64_t id = 0;
  // A position in the base, not raised by 1; it counts only when `found` is set and `group` is
  // null.
  std::uint32_t baseGroup = 0;
  const void* group = nullptr;  // an OverlayGroup, or null: the base group
};

struct SettingsSnapshot::Overlay {
  // Every group changed since the base: its state now, null when gone. A
  // base group of an id here is masked.
  std::map<std::int64_t, std::shared_ptr<const OverlayGroup>> changed;
  // These pointers, like those in `agents`, do not own: the groups live through `changed`, so a
  // group that leaves it must leave here as well.
  std::map<std::string, const OverlayGroup*, std::less<>> byPath;
  // The names whose serving agent a change touched.
  std::map<std::string, OverlayAgent, std::less<>> agents;
  // Running totals that spare groupCount() and textBytes() a walk: base groups hidden, overlay
  // groups present, and the change in text bytes, which may be negative.
  std::size_t maskedBase = 0;
  std::size_t live = 0;
  long long textDelta = 0;

  bool masks(std::int64_t id) const { return changed.count(id) != 0; }
};

// A group as a lookup finds it: in the base or in the overlay.
struct SettingsSnapshot::Found {
  // Both pointers null means not found. Neither owns anything, so a Found is good only as long as
  // its snapshot lives.
  const Base* base = nullptr;
  std::uint32_t number = 0;
  const OverlayGroup* group = nullptr;

  explicit operator bool() const { return base != nullptr || group != nullptr; }
  template <typename Each>
  void forEach(Each each) const {
    if (group != nullptr) {
      for (const auto& [name, value] : group->entries) each(name, value);
      return;
    }
    for (std::uint32_t e = base->firstEntry[number]; e < base->firstEntry[number + 1]; ++e) {
      std::string_view name;
      std::string_view value;
      entryPiece(base->text, base->entries[e], name, value);
      each(name, value);
    }
  }
  bool value(std::string_view name, std::string_view& out) const {
    return group != nullptr ? group->value(name, out) : base->value(number, name, out);
  }
};

// Uses up the loader: its text moves into the base and its rows are released. Duplicates are
// settled by order: the row that counts is sorted last, and a row is skipped when its successor
// has the same key.
std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::build(SnapshotLoader& rows) {
  auto base = std::make_shared<Base>();
  auto& groups = rows.groups_;
  auto& entries = rows.entries_;
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return std::tie(a.id, a.path) < std::tie(b.id, b.path);
  });
  // Grouped by group id so that one forward pass can pair entries with groups; then by entry id,
  // so that a later entry of a name follows an earlier one.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const std::int64_t ag = a.groupId();
    const std::int64_t bg = b.groupId();
    if (ag != bg) return ag < bg;
    const std::int64_t ae = a.entryId();
    const std::int64_t be = b.entryId();
    return ae != be ? ae < be : a.piece < b.piece;
  });
  // The text must be finished and moved before the first piece is read; from here on pieces are
  // resolved against `base->text`.
  rows.text_.finish();
  base->text = std::move(rows.text_);
  const SnapshotText& text = base->text;

  std::size_t count = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i + 1 == groups.size() || groups[i + 1].id != groups[i].id) ++count;
  }
  // The indexes store a number plus 1 in 32 bits, so larger sets are refused before any number is
  // cast.
  if (count >= std::numeric_limits<std::uint32_t>::max() ||
      entries.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("settings snapshot over 4 G rows");
  }
  base->ids.reserve(count);
  base->paths.reserve(count);
  base->firstEntry.reserve(count + 1);
  base->entries.reserve(entries.size());

  std::vector<std::uint32_t> own;
  // Only moves forward, as both lists ascend by group id. With groups 2 and 5 and entries of
  // groups 2, 3 and 5, the entry of 3 is passed over when group 5 is reached.
  std::size_t e = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Of two rows of one id the later read counts.
    if (i + 1 < groups.size() && groups[i + 1].id == groups[i].id) continue;
    const std::int64_t id = groups[i].id;
    while (e < entries.size() && entries[e].groupId() < id) ++e;  // of no group
    own.clear();
    for (; e < entries.size() && entries[e].groupId() == id; ++e) own.push_back(entries[e].piece);
    // One entry a name, the later winning, sorted as the answer map sorts.
    std::stable_sort(own.begin(), own.end(), [&](std::uint32_t a, std::uint32_t b) {
      std::string_view an, av, bn, bv;
      entryPiece(text, a, an, av);
      entryPiece(text, b, bn, bv);
      return an < bn;
    });
    base->ids.push_back(id);
    base->paths.push_back(groups[i].path);
    base->firstEntry.push_back(static_cast<std::uint32_t>(base->entries.size()));
    const std::string_view path = pathPiece(text, groups[i].path);
    base->textBytes += path.size();
    for (std::size_t k = 0; k < own.size(); ++k) {
      std::string_view name, value, next, ignored;
      entryPiece(text, own[k], name, value);
      // Equal names are still in entry order, so the last of a run is kept: of agentid=1 and then
      // agentid=2 only the 2 remains.
      if (k + 1 < own.size()) {
        entryPiece(text, own[k + 1], next, ignored);
        if (next == name) continue;
      }
      base->entries.push_back(own[k]);
      base->textBytes += name.size() + value.size();
    }
  }
  // The closing bound, so that the last group's entries also end at firstEntry[g + 1].
  base->firstEntry.push_back(static_cast<std::uint32_t>(base->entries.size()));
  release(groups);
  release(entries);
  rows.changed_ = {};
  std::vector<std::uint32_t>().swap(own);
  // Dropped entries leave reserved room unused, and it is given back only when it exceeds about a
  // quarter of what was kept. With a capacity of 100, 80 entries stay as they are (80 + 20), while
  // 79 are shrunk (79 + 19 = 98).
  if (base->entries.size() + base->entries.size() / 4 < base->entries.capacity()) {
    base->entries.shrink_to_fit();
  }

  base->groupIndex.assign(slotsFor(count), 0);
  std::size_t agentCount = 0;
  for (std::uint32_t g = 0; g < count; ++g) {
    const std::string_view path = base->path(g);
    if (place(base->groupIndex, hashOf(path), g,
              [&](std::uint32_t other) { return base->path(other) == path; })) {
      base->duplicatePaths = true;
    }
    std::string_view name;
    if (base->agentName(g, name)) ++agentCount;
  }
  base->agents.reserve(agentCount);
  for (std::uint32_t g = 0; g < count; ++g) {
    std::string_view name;
    if (base->agentName(g, name)) base->agents.push_back(g);
  }
  // Stable, so group numbers, and with them the ids, still ascend within a name; the last of each
  // run is thus the highest id.
  std::stable_sort(base->agents.begin(), base->agents.end(), [&](std::uint32_t a, std::uint32_t b) {
    return base->memberName(a) < base->memberName(b);
  });
  base->agentIndex.assign(slotsFor(agentCount), 0);
  for (std::size_t i = 0; i < base->agents.size(); ++i) {
    const std::string_view name = base->memberName(base->agents[i]);
    if (i + 1 < base->agents.size() && base->memberName(base->agents[i + 1]) == name) continue;
    place(base->agentIndex, hashOf(name), static_cast<std::uint32_t>(i), [&](std::uint32_t) {
      return false;  // one slot a name: each run's last comes once
    });
  }
  return std::shared_ptr<const SettingsSnapshot>(new SettingsSnapshot(std::move(base), nullptr));
}

SettingsSnapshot::SettingsSnapshot(std::shared_ptr<const Base> base,
                                   std::shared_ptr<const Overlay> overlay)
    : base_(std::move(base)), overlay_(std::move(overlay)) {}

// Ids follow the list's order from 1, so of two groups with one path, or two agents with one name,
// the later in the list wins. Only the built base is kept; there is no overlay.
SettingsSnapshot::SettingsSnapshot(const std::list<SimGroup>& groups) {
  SnapshotLoader rows(std::numeric_limits<std::size_t>::max());
  std::int64_t id = 0;
  std::int64_t entry = 0;
  for (const SimGroup& group : groups) {
    rows.group(++id, group.groupPath);
    for (const SimPara& para : group.params) rows.entry(id, ++entry, para.name, para.value);
  }
  base_ = build(rows)->base_;
}

bool SettingsSnapshot::takesChanges() const { return !base_->duplicatePaths; }

SettingsSnapshot::Found SettingsSnapshot::find(std::string_view path) const {
  Found found;
  if (overlay_) {
    const auto it = overlay_->byPath.find(path);
    if (it != overlay_->byPath.end()) {
      found.group = it->second;
      return found;
    }
  }
  const std::uint32_t number = base_->number(path);
  // A masked base group has changed or gone, so its old path must not answer. After a move from
  // "/a/" to "/b/" the overlay finds "/b/", and "/a/" ends here as not found.
  if (number == 0 || (overlay_ && overlay_->masks(base_->ids[number - 1]))) return found;
  found.base = base_.get();
  found.number = number - 1;
  return found;
}

SettingsSnapshot::Found SettingsSnapshot::findAgent(std::string_view name) const {
  Found found;
  if (overlay_) {
    const auto it = overlay_->agents.find(name);
    if (it != overlay_->agents.end()) {
      // An entry here is final, even when it says that no group has the name; falling back to the
      // base could bring up a masked group.
      const OverlayAgent& agent = it->second;
      if (!agent.found) return found;
      if (agent.group != nullptr) {
        found.group = static_cast<const OverlayGroup*>(agent.group);
      } else {
        found.base = base_.get();
        found.number = agent.baseGroup;
      }
      return found;
    }
  }
  // Not touched by the overlay: the last of the base's run serves.
  const std::uint32_t last = base_->agentLast(name);
  if (last == 0) return found;
  found.base = base_.get();
  found.number = base_->agents[last - 1];
  return found;
}

bool SettingsSnapshot::group(std::string_view path, Params& out) const {
  const Found found = find(path);
  // `out` is cleared only after a hit, so a miss leaves it as it was; serviceInfo() does the same.
  if (!found) return false;
  out.clear();
  found.forEach(
      [&](std::string_view name, std::string_view value) { emplaceBack(out, name, value); });
  return true;
}

bool SettingsSnapshot::hasGroup(std::string_view path) const {
  return static_cast<bool>(find(path));
}

// A service with svcagent=ag1 and moduleid=3, whose agent has agentid=12 and agenthandle=7, gives
// all four entries. Without its own "moduleid" it shows "1". An agent group that has only one of
// the two numbers gives "0" for the other; with no agent group, both are left out.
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
  if (!hasModule) emplace(out, kModuleId, kDefaultModuleId);
  // An empty "svcagent" names no agent, as in the listing.
  if (!hasAgent || agentName.empty()) return true;
  const Found agent = findAgent(agentName);
  if (!agent) return true;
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
  // A path of exactly 512 bytes, closing '/' included, still fits the stack buffer; from 513 on a
  // string is used. The buffer gets no terminator, since the size is passed along.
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

// Makes the snapshot that follows a set of changes and leaves this one intact for those who hold
// it. `changes` must carry the complete present state of each changed group: entries it lacks are
// dropped, not taken from the old state. Null is returned when two groups would have one path.
std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::applied(
    const SnapshotLoader& changes) const {
  if (base_->duplicatePaths) return nullptr;
  const Base& base = *base_;

  // The state now of each group of the set: null when gone.
  std::map<std::int64_t, std::shared_ptr<OverlayGroup>> fresh;
  // Creates a null entry, which stays null unless a group row follows; that is how a deleted group
  // shows.
  for (const std::int64_t id : changes.changed_) fresh[id];
  for (const auto& row : changes.groups_) {
    auto group = std::make_shared<OverlayGroup>();
    group->id = row.id;
    group->path = pathPiece(changes.text_, row.path);
    fresh[row.id] = std::move(group);
  }
  std::vector<SnapshotLoader::EntryRow> entries(changes.entries_.begin(), changes.entries_.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const std::int64_t ae = a.entryId();
    const std::int64_t be = b.entryId();
    return ae != be ? ae < be : a.piece < b.piece;
  });
  for (const auto& row : entries) {
    const auto it = fresh.find(row.groupId());
    if (it == fresh.end() || !it->second) continue;  // of no group
    std::string_view name, value;
    entryPiece(changes.text_, row.piece, name, value);
    it->second->entries.emplace_back(name, value);
  }
  for (auto& [id, group] : fresh) {
    if (!group) continue;
    auto& own = group->entries;
    std::stable_sort(own.begin(), own.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The later of one name wins.
    std::size_t kept = 0;
    // Packs the survivors towards the front: a=1, a=2, b=3 becomes a=2, b=3. The check on `kept`
    // avoids moving a pair onto itself.
    for (std::size_t k = 0; k < own.size(); ++k) {
      if (k + 1 < own.size() && own[k + 1].first == own[k].first) continue;
      if (kept != k) own[kept] = std::move(own[k]);
      ++kept;
    }
    own.resize(kept);
  }

  auto next = overlay_ ? std::make_shared<Overlay>(*overlay_) : std::make_shared<Overlay>();
  std::vector<std::string> names;  // whose serving agent may change
  std::string_view name;
  // The old states go first, so that groups of the set may trade paths.
  for (const auto& [id, group] : fresh) {
    const auto old = next->changed.find(id);
    if (old != next->changed.end()) {
      if (!old->second) continue;
      // The old name is noted as well as the new one below, because a group that is renamed or
      // gone leaves its former name to another agent or to none.
      if (old->second->agentName(name)) names.emplace_back(name);
      next->byPath.erase(old->second->path);
      --next->live;
      next->textDelta -= static_cast<long long>(old->second->textBytes());
    } else if (const std::uint32_t number = base.numberOf(id)) {
      if (base.agentName(number - 1, name)) names.emplace_back(name);
    }
  }
  for (const auto& [id, group] : fresh) {
    const std::uint32_t number = base.numberOf(id);
    const auto old = next->changed.find(id);
    // A base group is masked and its text taken off only at its first change; later its id is
    // already in `changed`, and the pass above has taken off the overlay's text.
    if (number != 0 && old == next->changed.end()) {
      ++next->maskedBase;
      std::size_t bytes = base.path(number - 1).size();
      Found({&base, number - 1, nullptr}).forEach([&](std::string_view n, std::string_view v) {
        bytes += n.size() + v.size();
      });
      next->textDelta -= static_cast<long long>(bytes);
    }
    if (!group) {
      // A deleted base group stays as null to keep it masked, while a group known only to the
      // overlay needs no trace.
      if (number != 0) {
        next->changed[id] = nullptr;
      } else if (old != next->changed.end()) {
        next->changed.erase(old);
      }
      continue;
    }
    next->changed[id] = group;
    if (!next->byPath.emplace(group->path, group.get()).second) return nullptr;
    ++next->live;
    next->textDelta += static_cast<long long>(group->textBytes());
    if (group->agentName(name)) names.emplace_back(name);
  }
  // A path the base still holds under another id: two groups of one path.
  for (const auto& [id, group] : fresh) {
    if (!group) continue;
    // Checked only after all changed ids are entered, so that a path given up by a base group
    // later in the same set is not taken for a duplicate.
    const std::uint32_t number = base.number(group->path);
    if (number != 0 && base.ids[number - 1] != id && !next->masks(base.ids[number - 1])) {
      return nullptr;
    }
  }

  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& agentName : names) {
    OverlayAgent agent;
    for (const auto& [id, group] : next->changed) {
      if (group && (!agent.found || id > agent.id) && group->agentName(name) && name == agentName) {
        agent = OverlayAgent{true, id, 0, group.get()};
      }
    }
    std::size_t first = 0;
    std::size_t end = 0;
    if (base.agentRun(agentName, first, end)) {
      // Ids ascend within the run, so the first unmasked group from the end is the base's best.
      // With ids 3, 7 and 9 and 9 masked, 7 is compared with the overlay's candidate.
      for (std::size_t i = end; i-- > first;) {
        const std::uint32_t number = base.agents[i];
        if (next->masks(base.ids[number])) continue;
        if (!agent.found || base.ids[number] > agent.id) {
          agent = OverlayAgent{true, base.ids[number], number, nullptr};
        }
        break;
      }
    }
    // Stored even when nobody was found, so that findAgent() does not go on to the base.
    next->agents[agentName] = agent;
  }

  // Every change copies the overlay, so its size is limited. Up to 4096 base groups the limit is
  // 256 (4 * 64); with 10000 it is 400, and the 401st changed group causes a merge.
  const std::size_t mergeAt = std::max<std::size_t>(
      kSmallestMerge,
      static_cast<std::size_t>(4 * std::sqrt(static_cast<double>(base.ids.size()))));
  if (next->changed.size() > mergeAt) return compacted(*next);
  return std::shared_ptr<const SettingsSnapshot>(new SettingsSnapshot(base_, std::move(next)));
}

// Replays the unmasked base groups and the overlay's present ones as fresh rows. Group ids are
// kept, since they decide which agent serves; entry ids may be renumbered because names are
// already unique within a group.
std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::compacted(const Overlay& overlay) const {
  const Base& base = *base_;
  SnapshotLoader rows(std::numeric_limits<std::size_t>::max());
  std::int64_t entry = 0;
  for (std::uint32_t g = 0; g < base.ids.size(); ++g) {
    if (overlay.masks(base.ids[g])) continue;
    rows.group(base.ids[g], base.path(g));
    Found({&base, g, nullptr}).forEach([&](std::string_view name, std::string_view value) {
      rows.entry(base.ids[g], ++entry, name, value);
    });
  }
  for (const auto& [id, group] : overlay.changed) {
    if (!group) continue;
    rows.group(id, group->path);
    for (const auto& [name, value] : group->entries) rows.entry(id, ++entry, name, value);
  }
  return build(rows);
}

// An estimate that counts the base in full, so snapshots sharing one base each report it.
std::size_t SettingsSnapshot::heapBytes() const {
  std::size_t bytes = base_->heapBytes();
  if (overlay_) {
    // Map nodes, roughly, and the texts.
    bytes += (overlay_->changed.size() + overlay_->byPath.size() + overlay_->agents.size()) * 96;
    for (const auto& [id, group] : overlay_->changed) {
      if (group) bytes += 2 * group->textBytes() + group->entries.size() * 64;
    }
  }
  return bytes;
}

std::size_t SettingsSnapshot::textBytes() const {
  if (!overlay_) return base_->textBytes;
  // Signed arithmetic, as the difference may be negative: 1000 bytes with a delta of -200 give
  // 800.
  return static_cast<std::size_t>(static_cast<long long>(base_->textBytes) + overlay_->textDelta);
}

std::size_t SettingsSnapshot::groupCount() const {
  if (!overlay_) return base_->ids.size();
  // With 10 base groups, one of them edited, one deleted, and one group new, this is 10 - 2 + 2 =
  // 10.
  return base_->ids.size() - overlay_->maskedBase + overlay_->live;
}

std::size_t SettingsSnapshot::overlayGroups() const {
  // Includes deleted base groups, whose null entries also count towards the merge limit.
  return overlay_ ? overlay_->changed.size() : 0;
}

}  // namespace oxilsettingscache
