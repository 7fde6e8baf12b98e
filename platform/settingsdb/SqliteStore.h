#ifndef OXIL_SETTINGSDB_SQLITESTORE_H_
#define OXIL_SETTINGSDB_SQLITESTORE_H_

#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"

namespace OxilSetting {

// Opens an SQLite settings file read-only (never creating it) and checks its
// tables. Readers wait a bounded time for a writer's lock, then fail.
int openSqliteStore(const std::string& path, std::unique_ptr<SettingsStore>& out);

}  // namespace OxilSetting

#endif  // OXIL_SETTINGSDB_SQLITESTORE_H_
