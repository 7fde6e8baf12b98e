/*
 * Gives callers a query interface over one settings store, which initialize() opens at the
 * configured location and puts into a read transaction; GetInfoByCritia() then passes its criteria
 * to that store, and fails with a code until initialize() has succeeded.
 */
#include "settingsdb/SettingDBInterApi.h"

#include <memory>

#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"

namespace OxilSetting {
namespace {
constexpr int kServiceSettingsDatabase = 1;
}

struct SettingDBInterApi::Impl {
  int database;
  std::unique_ptr<oxilsettingsdb::SettingsStore>
      store;  // set once initialize() succeeded, in its read transaction
};

SettingDBInterApi::SettingDBInterApi(int database) : impl_(new Impl{database, nullptr}) {}

SettingDBInterApi::~SettingDBInterApi() { delete impl_; }

int SettingDBInterApi::initialize() {
  // A repeated call keeps the open store and its read transaction, so it does not bring in newer
  // settings.
  if (impl_->store) return oxilsettingsdb::kSettingDbOk;
  if (impl_->database != kServiceSettingsDatabase) return oxilsettingsdb::kSettingDbUnknownDatabase;
  const std::string location = oxilsettingsdb::configuredSettingsLocation();
  if (location.empty()) return oxilsettingsdb::kSettingDbNotConfigured;
  std::unique_ptr<oxilsettingsdb::SettingsStore> store;
  int code = oxilsettingsdb::openSettingsStore(location, store);
  if (code != oxilsettingsdb::kSettingDbOk) return code;
  // Both queries of one object see one state of the store.
  code = store->beginRead();
  if (code != oxilsettingsdb::kSettingDbOk) return code;
  // Handed over only after beginRead() succeeded; after a failure the object stays uninitialized
  // and initialize() can be called again.
  impl_->store = std::move(store);
  return oxilsettingsdb::kSettingDbOk;
}

int SettingDBInterApi::GetInfoByCritia(const std::string& criteria, std::list<SimGroup>& groups) {
  if (!impl_->store) return oxilsettingsdb::kSettingDbNotInitialized;
  return impl_->store->selectWhere(criteria, groups);
}

}  // namespace OxilSetting
