#include "ChangeSet.h"

#include "AgentName.h"
#include "EntryNames.h"
#include "LastOfEach.h"
#include "SnapshotRows.h"

namespace oxilsettingscache {
namespace {

using Named = std::vector<std::pair<std::int64_t, std::shared_ptr<ChangedGroup>>>;

// Each id that the rows name, once: an empty group where a group row names
// it, null where only changed() does.
Named namedGroups(const SnapshotRows& rows) {
  Named named;
  named.reserve(rows.changedIds().size() + rows.groupRows().size());
  for (const std::int64_t id : rows.changedIds()) named.emplace_back(id, nullptr);
  for (const auto& row : rows.groupRows()) {
    auto group = std::make_shared<ChangedGroup>();
    group->path = pathPiece(rows.text(), row.path);
    named.emplace_back(row.id, std::move(group));
  }
  // Group rows come after the changed() ones, so that they count.
  keepLastOfEach(named, [](const auto& group) { return group.first; });
  return named;
}

// The entries of each named group, in entry order.
void addEntries(const SnapshotRows& rows, Named& named) {
  using EntryRow = SnapshotRows::EntryRow;
  std::vector<EntryRow> entries(rows.entryRows().begin(), rows.entryRows().end());
  std::sort(entries.begin(), entries.end(),
            [](const EntryRow& a, const EntryRow& b) { return EntryRow::inGroupOrder(a, b); });
  auto group = named.begin();
  for (const EntryRow& row : entries) {
    const std::int64_t id = row.groupId();
    while (group != named.end() && group->first < id) ++group;
    if (group == named.end()) break;
    if (group->first != id || !group->second) continue;  // of no group
    std::string_view name, value;
    entryPiece(rows.text(), row.piece, name, value);
    group->second->entries.emplace_back(name, value);
  }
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
  Named named = namedGroups(rows);
  addEntries(rows, named);
  groups_.reserve(named.size());
  for (auto& [id, group] : named) {
    if (group)
      keepLastOfEach(
          group->entries, [](const auto& entry) -> const auto& { return entry.first; });
    groups_.emplace_back(id, std::move(group));
  }
}

}  // namespace oxilsettingscache
