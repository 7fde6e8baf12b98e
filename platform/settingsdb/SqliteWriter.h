#ifndef OXIL_SETTINGSDB_SQLITEWRITER_H_
#define OXIL_SETTINGSDB_SQLITEWRITER_H_

#include <memory>
#include <string>

#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {

// Opens an SQLite settings file for writing, as openSettingsWriter() says.
int openSqliteWriter(const std::string& location, bool create, std::unique_ptr<SettingsWriter>& out,
                     std::string& error);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITEWRITER_H_
