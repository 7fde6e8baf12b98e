#ifndef OXIL_SETTINGSDB_FORKGATEDSTORE_H_
#define OXIL_SETTINGSDB_FORKGATEDSTORE_H_

// The SQLite backend as openSettingsStore() hands it out: every call of the
// connection that may reach SQLite, its open and its close included, inside
// a ForkGate::Scope (ForkGate.h), so that no fork cuts through one.
// ForkGatedStore.cpp is the one place that decides which calls those are;
// what passes the gate by makes no SQLite call (the warm paths of
// changedSinceMark() and locationReplaced(), abandonAfterFork(), which the
// child's fork handlers call in whatever order they come).

#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {

int openForkGatedSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                             std::string& error, StorePatience patience);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_FORKGATEDSTORE_H_
