// The store factories: the one place that picks a backend by the location,
// so that the seam's base classes know no backend.
#include "ForkGatedStore.h"
#include "PgStore.h"
#include "PgWriter.h"
#include "SqliteWriter.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"
#include "settingsdb/StoreLocation.h"

namespace oxilsettingsdb {

int openSettingsStore(const std::string& location, std::unique_ptr<SettingsStore>& out) {
  std::string ignored;
  return openSettingsStore(location, out, ignored);
}

int openSettingsStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                      std::string& error) {
  return openSettingsStore(location, out, error, StorePatience::kBounded);
}

int openSettingsStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                      std::string& error, StorePatience patience) {
  error.clear();
  if (storeBackendOf(location) == StoreBackend::kPostgres) {
    return openPgStore(location, out, error, patience);
  }
  // Its calls keep fork() out: see ForkGate.h. A mistyped connection
  // string is a file path here, which reasons quote.
  const int code = openForkGatedSqliteStore(location, out, error, patience);
  error = withoutPasswords(error);
  return code;
}

bool transientFailure(const std::string& location, int code) {
  if (code == kSettingDbQueryFailed) return true;
  return code == kSettingDbCannotOpen && connectionsMayBreak(location);
}

bool connectionsMayBreak(const std::string& location) {
  return storeBackendOf(location) == StoreBackend::kPostgres;
}

bool serversMayLag(const std::string& location) {
  return storeBackendOf(location) == StoreBackend::kPostgres;
}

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
