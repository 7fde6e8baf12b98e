#ifndef OXIL_SETTINGSDB_FORKGATEDSTORE_H_
#define OXIL_SETTINGSDB_FORKGATEDSTORE_H_

// The SQLite backend as openSettingsStore() hands it out: every call of the
// connection, its open and its close included, inside a ForkGate::Scope
// (ForkGate.h), so that no fork cuts through one. abandonAfterFork() runs
// outside the gate: the child's fork handlers call it, in whatever order
// they come, and it makes no SQLite call. The two checks of every warm
// lookup, changedSinceMark() and locationReplaced(), are gated by the store
// itself past their warm paths, which make no SQLite call.

#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {

int openForkGatedSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                             std::string& error, StorePatience patience);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_FORKGATEDSTORE_H_
