#ifndef OXIL_SETTINGSDB_PGWRITER_H_
#define OXIL_SETTINGSDB_PGWRITER_H_

#include <memory>
#include <string>

#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {

// Connects to a PostgreSQL settings store for writing. The database must
// exist (creating one is the administrator's business); with `create` its
// tables may be missing, for createSchema(). Otherwise as openSettingsWriter().
int openPgWriter(const std::string& location, bool create, std::unique_ptr<SettingsWriter>& out,
                 std::string& error);

// The schema of a PostgreSQL settings store (schema-postgresql.sql).
const char* pgSettingsSchemaSql();

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_PGWRITER_H_
