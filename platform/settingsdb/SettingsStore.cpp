/*
 * Keeps the out-of-line parts of the store interfaces: destructors, the wrapper's constructor,
 * which takes ownership of the store it is given, and lookups of the configured location and the
 * schema text.
 */
#include "settingsdb/SettingsStore.h"

#include <cstdlib>
#include <utility>

#include "settingsdb/SchemaSql.h"

namespace oxilsettingsdb {

SettingsStore::~SettingsStore() = default;

SharedChangeCheck::~SharedChangeCheck() = default;

SettingsStoreWrapper::SettingsStoreWrapper(std::unique_ptr<SettingsStore> target)
    : target_(std::move(target)) {}

SettingsStoreWrapper::~SettingsStoreWrapper() = default;

std::string configuredSettingsLocation() {
  // Null means unset; a std::string must not be built from it, so unset and set-to-nothing both
  // come back empty.
  const char* location = std::getenv(kSettingsDbVariable);
  return location != nullptr ? std::string(location) : std::string();
}

const char* settingsSchemaSql() { return kSchemaSql; }

}  // namespace oxilsettingsdb
