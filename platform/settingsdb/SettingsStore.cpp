#include "settingsdb/SettingsStore.h"

#include <cstdlib>

#include "settingsdb/SchemaSql.h"
#include "settingsdb/SqliteStore.h"

namespace OxilSetting {

SettingsStore::~SettingsStore() = default;

int openSettingsStore(const std::string& location, std::unique_ptr<SettingsStore>& out) {
  return openSqliteStore(location, out);
}

std::string configuredSettingsLocation() {
  const char* location = std::getenv(kSettingsDbVariable);
  return location != nullptr ? std::string(location) : std::string();
}

const char* settingsSchemaSql() { return kSchemaSql; }

}  // namespace OxilSetting
