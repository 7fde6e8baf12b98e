#include "settingsdb/SettingsWriter.h"

#include "PgWriter.h"
#include "SqliteWriter.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"

namespace oxilsettingsdb {

SettingsWriter::~SettingsWriter() = default;

int SettingsWriter::renewChangeLogEpoch() { return kSettingDbOk; }

int openSettingsWriter(const std::string& location, bool create,
                       std::unique_ptr<SettingsWriter>& out, std::string& error) {
  if (storeBackendOf(location) == StoreBackend::kPostgres) {
    return openPgWriter(location, create, out, error);
  }
  // A mistyped connection string is a file path here, which reasons quote.
  const int code = openSqliteWriter(location, create, out, error);
  error = withoutPasswords(error);
  return code;
}

}  // namespace oxilsettingsdb
