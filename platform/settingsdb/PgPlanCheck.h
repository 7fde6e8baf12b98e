#ifndef OXIL_SETTINGSDB_PGPLANCHECK_H_
#define OXIL_SETTINGSDB_PGPLANCHECK_H_

// The plan half of the confinement of criteria on PostgreSQL: the server
// plans the statement (EXPLAIN (VERBOSE, FORMAT JSON), which runs nothing),
// and the plan says exactly which relations it would read, views and
// subqueries resolved.

#include <set>
#include <string>
#include <utility>

namespace oxilsettingsdb::pg {

// (schema, relation name) pairs.
using RelationSet = std::set<std::pair<std::string, std::string>>;

// Collects the relations that the plan in `explainJson` scans; false when the
// text is no such plan.
bool planRelations(const std::string& explainJson, RelationSet& out);

// Whether the plan reads no relation outside `allowed` and consists only of
// plain scans, joins, sorts, aggregates and subqueries: no function or table
// function scan, no foreign or custom scan, no sampling, no row locks, no
// modification and no recursion. The reason is in `why` otherwise.
bool planIsConfined(const std::string& explainJson, const RelationSet& allowed, std::string& why);

}  // namespace oxilsettingsdb::pg

#endif  // OXIL_SETTINGSDB_PGPLANCHECK_H_
