#include "ChangeSet.h"

#include "AgentName.h"
#include "EntryNames.h"
#include "LastOfEach.h"
#include "SnapshotRows.h"

namespace oxilsettingscache {
namespace {

using EntryRow = SnapshotRows::EntryRow;
using EntryIt = std::vector<EntryRow>::const_iterator;

// An id that the rows name, and the group row that names it last: its
// place in groupRows() plus 1, or 0 where only changed() names it.
struct Named {
  std::int64_t id;
  std::size_t row;
};

// By id; of one id, the last group row last.
std::vector<Named> namedIds(const SnapshotRows& rows) {
  std::vector<Named> named;
  named.reserve(rows.changedIds().size() + rows.groupRows().size());
  for (const std::int64_t id : rows.changedIds()) named.push_back({id, 0});
  const auto& groups = rows.groupRows();
  for (std::size_t i = 0; i < groups.size(); ++i) named.push_back({groups[i].id, i + 1});
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    return a.id != b.id ? a.id < b.id : a.row < b.row;
  });
  return named;
}

std::vector<EntryRow> entriesInGroupOrder(const SnapshotRows& rows) {
  std::vector<EntryRow> entries(rows.entryRows().begin(), rows.entryRows().end());
  std::sort(entries.begin(), entries.end(),
            [](const EntryRow& a, const EntryRow& b) { return EntryRow::inGroupOrder(a, b); });
  return entries;
}

// The group of `row` with the entries [first, last), in entry order.
std::shared_ptr<const ChangedGroup> stateOf(const SnapshotRows& rows,
                                            const SnapshotRows::GroupRow& row, EntryIt first,
                                            EntryIt last) {
  auto group = std::make_shared<ChangedGroup>();
  group->path = pathPiece(rows.text(), row.path);
  group->entries.reserve(static_cast<std::size_t>(last - first));
  for (; first != last; ++first) {
    std::string_view name, value;
    entryPiece(rows.text(), first->piece, name, value);
    group->entries.emplace_back(name, value);
  }
  keepLastOfEach(
      group->entries, [](const auto& e) -> const auto& { return e.first; });
  return group;
}

}  // namespace

bool ChangedGroup::agentName(std::string_view& name) const {
  std::string_view ignored;
  if (!value(kAgentId, ignored) && !value(kAgentHandle, ignored)) return false;
  return agentNameOf(path, name);
}

std::size_t ChangedGroup::textBytes() const {
  std::size_t bytes = path.size();
  for (const auto& [name, value] : entries) bytes += name.size() + value.size();
  return bytes;
}

ChangeSet::ChangeSet(const SnapshotRows& rows) {
  const std::vector<Named> named = namedIds(rows);
  const std::vector<EntryRow> entries = entriesInGroupOrder(rows);
  groups_.reserve(named.size());
  EntryIt entry = entries.begin();
  for (std::size_t i = 0; i < named.size(); ++i) {
    const std::int64_t id = named[i].id;
    if (i + 1 < named.size() && named[i + 1].id == id) continue;      // the last of each id
    while (entry != entries.end() && entry->groupId() < id) ++entry;  // of no group
    EntryIt end = entry;
    while (end != entries.end() && end->groupId() == id) ++end;
    std::shared_ptr<const ChangedGroup> state;  // null: gone
    if (named[i].row != 0) state = stateOf(rows, rows.groupRows()[named[i].row - 1], entry, end);
    groups_.emplace_back(id, std::move(state));
    entry = end;
  }
}

}  // namespace oxilsettingscache
