#include "settingsdb/SettingsStore.h"

#include <cstdlib>

#include "PgStore.h"
#include "SqliteStore.h"
#include "settingsdb/SchemaSql.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"

namespace OxilSetting {

SettingsStore::~SettingsStore() = default;

const std::string& SettingsStore::lastError() const {
  static const std::string* const kNone = new std::string;
  return *kNone;
}

int SettingsStore::markState() { return changeToken(markedToken_); }

int SettingsStore::changedSinceMark(bool& changed) {
  std::uint64_t token = 0;
  const int code = changeToken(token);
  if (code == kSettingDbOk) changed = token != markedToken_;
  return code;
}

int openSettingsStore(const std::string& location, std::unique_ptr<SettingsStore>& out) {
  std::string ignored;
  return openSettingsStore(location, out, ignored);
}

int openSettingsStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                      std::string& error) {
  error.clear();
  if (storeBackendOf(location) == StoreBackend::kPostgres) {
    return openPgStore(location, out, error);
  }
  return openSqliteStore(location, out, error);
}

std::string configuredSettingsLocation() {
  const char* location = std::getenv(kSettingsDbVariable);
  return location != nullptr ? std::string(location) : std::string();
}

const char* settingsSchemaSql() { return kSchemaSql; }

}  // namespace OxilSetting
