#ifndef OXIL_SETTINGSDB_CHANGELOGPRUNING_H_
#define OXIL_SETTINGSDB_CHANGELOGPRUNING_H_

// How far back the change log answers: at every version V that is a
// multiple of kChangeLogPruneInterval and above kChangeLogKeptVersions, the
// rows up to V - kChangeLogKeptVersions go, and (V - kChangeLogKeptVersions,
// NULL) marks the horizon. A reader further behind loads the whole tree.
// Frozen: both schemas' pruning statements spell these numbers, and every
// store keeps them in its trigger or function (ChangeLogPruning_test ties
// the schema texts to them); a change is a new change-log schema version.

namespace oxilsettingsdb {

inline constexpr long long kChangeLogKeptVersions = 10000;
inline constexpr long long kChangeLogPruneInterval = 1000;

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_CHANGELOGPRUNING_H_
