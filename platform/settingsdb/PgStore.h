#ifndef OXIL_SETTINGSDB_PGSTORE_H_
#define OXIL_SETTINGSDB_PGSTORE_H_

#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"

namespace OxilSetting {

// Connects to a PostgreSQL settings store read-only and checks its tables
// (the two settings tables and tbl_setting_version). Every transaction of
// the connection is read-only and every statement bounded in time (see
// PgConnection.h). On failure returns the code, leaves `out` empty and puts
// the reason into `error`, without a password.
int openPgStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                std::string& error);

}  // namespace OxilSetting

#endif  // OXIL_SETTINGSDB_PGSTORE_H_
