/*
 * Turns the rows of a load into flat arrays addressed by group number, then adds two hash tables
 * over them, one by path and one by agent name. build() runs the steps in a fixed order: the texts
 * move in first because record and index steps read names and paths through them, and the agent
 * index comes last because it looks up entries in the finished records. Readers then probe the
 * tables and follow record numbers back into the texts.
 */
#include "SnapshotBase.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "EntryNames.h"
#include "LastOfEach.h"

namespace oxilsettingscache {
namespace {

// A table of at least twice `count` slots, a power of two.
std::size_t slotsFor(std::size_t count) {
  // At least half the slots stay zero, which is what ends a probe for an absent key. A count of 0
  // still gives 16 slots, and 10 gives 32.
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  return slots;
}

// Puts `value` + 1 into `index`, or replaces the slot of an equal key
// (`same` tells); true when it replaced one. The table never fills.
template <typename Same>
bool place(std::vector<std::uint32_t>& index, std::uint64_t hash, std::uint32_t value, Same same) {
  // Works as a modulo because the size is a power of two.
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

// Groups in `groups`, sorted by id: their distinct ids.
std::size_t distinctIds(const std::deque<SnapshotRows::GroupRow>& groups) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i + 1 == groups.size() || groups[i + 1].id != groups[i].id) ++count;
  }
  return count;
}

}  // namespace

std::shared_ptr<const SnapshotBase> SnapshotBase::build(SnapshotRows& rows) {
  std::shared_ptr<SnapshotBase> base(new SnapshotBase());
  rows.sortByGroup();
  base->text_ = rows.takeText();
  base->takeGroups(rows.groupRows(), rows.entryRows());
  rows.clear();
  base->trimEntries();
  base->indexPaths();
  base->indexAgents();
  return base;
}

void SnapshotBase::takeGroups(const std::deque<GroupRow>& groups,
                              const std::deque<EntryRow>& entries) {
  const std::size_t count = distinctIds(groups);
  // Slots hold a number plus 1 in 32 bits with 0 for empty, so the highest number must stay below
  // the maximum.
  if (count >= std::numeric_limits<std::uint32_t>::max() ||
      entries.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("settings snapshot over 4 G rows");
  }
  ids_.reserve(count);
  paths_.reserve(count);
  firstEntry_.reserve(count + 1);
  // An upper bound: entries of no group and repeated names are dropped later.
  entries_.reserve(entries.size());
  std::vector<std::uint32_t> own;
  std::size_t e = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Of two rows of one id the later read counts.
    if (i + 1 < groups.size() && groups[i + 1].id == groups[i].id) continue;
    const std::int64_t id = groups[i].id;
    while (e < entries.size() && entries[e].groupId() < id) ++e;  // of no group
    own.clear();
    // A skipped duplicate row leaves `e` alone, so the entries of its id all go to the row that is
    // kept.
    for (; e < entries.size() && entries[e].groupId() == id; ++e) own.push_back(entries[e].piece);
    addGroup(id, groups[i].path, own);
  }
  // Closes the last group's range, as readers take the end from the next element: groups of 3 and
  // 1 entries give 0, 3, 4.
  firstEntry_.push_back(static_cast<std::uint32_t>(entries_.size()));
}

void SnapshotBase::addGroup(std::int64_t id, std::uint32_t path,
                            std::vector<std::uint32_t>& entries) {
  // Has to come before the loop, so that positions and byte counts cover the kept entries alone.
  keepLastOfEach(entries, [&](std::uint32_t piece) { return entryName(piece); });
  ids_.push_back(id);
  paths_.push_back(path);
  firstEntry_.push_back(static_cast<std::uint32_t>(entries_.size()));
  textBytes_ += pathPiece(text_, path).size();
  for (const std::uint32_t piece : entries) {
    std::string_view name, value;
    entryPiece(text_, piece, name, value);
    entries_.push_back(piece);
    textBytes_ += name.size() + value.size();
  }
}

void SnapshotBase::trimEntries() {
  // Reallocates when over a fifth is unused: of a capacity of 1000, 799 entries shrink and 800 do
  // not.
  if (entries_.size() + entries_.size() / 4 < entries_.capacity()) entries_.shrink_to_fit();
}

void SnapshotBase::indexPaths() {
  groupIndex_.assign(slotsFor(ids_.size()), 0);
  for (std::uint32_t g = 0; g < ids_.size(); ++g) {
    const std::string_view wanted = path(g);
    // Numbers ascend with ids, so replacing an equal path leaves the higher id in the slot.
    if (place(groupIndex_, hashOf(wanted), g,
              [&](std::uint32_t other) { return path(other) == wanted; })) {
      duplicatePaths_ = true;
    }
  }
}

void SnapshotBase::indexAgents() {
  std::size_t count = 0;
  std::string_view name;
  for (std::uint32_t g = 0; g < ids_.size(); ++g) {
    if (agentName(g, name)) ++count;
  }
  agents_.reserve(count);
  for (std::uint32_t g = 0; g < ids_.size(); ++g) {
    if (agentName(g, name)) agents_.push_back(g);
  }
  // `agents_` is in number order here, and stability keeps it within equal names, so each run ends
  // in its highest id.
  std::stable_sort(agents_.begin(), agents_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return memberName(a) < memberName(b); });
  agentIndex_.assign(slotsFor(count), 0);
  for (std::size_t i = 0; i < agents_.size(); ++i) {
    name = memberName(agents_[i]);
    // For names a, a, b the positions 1 and 2 are indexed, stored as 2 and 3.
    if (i + 1 < agents_.size() && memberName(agents_[i + 1]) == name) continue;
    place(agentIndex_, hashOf(name), static_cast<std::uint32_t>(i), [&](std::uint32_t) {
      return false;  // one slot a name: each run's last comes once
    });
  }
}

std::string_view SnapshotBase::entryName(std::uint32_t piece) const {
  std::string_view name, value;
  entryPiece(text_, piece, name, value);
  return name;
}

// Must count as addGroup() does, since an overlay subtracts this from the base's total when it
// masks the group.
std::size_t SnapshotBase::groupTextBytes(std::uint32_t group) const {
  std::size_t bytes = path(group).size();
  forEachEntry(group,
               [&](std::string_view n, std::string_view v) { bytes += n.size() + v.size(); });
  return bytes;
}

bool SnapshotBase::agentName(std::uint32_t group, std::string_view& name) const {
  std::string_view ignored;
  // The presence of either entry decides; its value plays no part.
  if (!value(group, kAgentId, ignored) && !value(group, kAgentHandle, ignored)) return false;
  return agentNameOf(path(group), name);
}

bool SnapshotBase::agentRun(std::string_view name, std::size_t& first, std::size_t& end) const {
  const std::uint32_t found = agentLast(name);
  if (found == 0) return false;
  // The last position plus 1 is already the exclusive end: for a, b, b the run of b is [1, 3).
  end = found;
  first = end - 1;
  while (first > 0 && memberName(agents_[first - 1]) == name) --first;
  return true;
}

std::size_t SnapshotBase::heapBytes() const {
  return text_.heapBytes() + ids_.capacity() * sizeof(std::int64_t) +
         (paths_.capacity() + firstEntry_.capacity() + entries_.capacity() +
          groupIndex_.capacity() + agents_.capacity() + agentIndex_.capacity()) *
             sizeof(std::uint32_t);
}

}  // namespace oxilsettingscache
