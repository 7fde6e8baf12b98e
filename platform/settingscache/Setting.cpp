#include "settingscache/Setting.h"

#include "settingscache/CacheKey.h"
#include "settingscache/StoreCache.h"
#include "settingsdb/SettingsStore.h"

namespace OxilSetting {

struct Setting::Impl {
  cache::StoreCache cache{openSettingsStore};
};

Setting::Setting() : impl_(std::make_unique<Impl>()) {}

Setting::~Setting() = default;

Setting* Setting::instance() {
  static Setting setting;
  return &setting;
}

int Setting::getGroupParams(const std::string& key, std::map<std::string, std::string>& params) {
  params.clear();
  const cache::CacheKey parsed = cache::parseCacheKey(key);
  // A key of no known form can never be found: the store is not asked.
  if (parsed.form == cache::CacheKey::Form::kInvalid) return kSettingCacheNotFound;

  // The location is read each time, so that a process that points
  // OXIL_SETTINGS_DB elsewhere is followed.
  const std::shared_ptr<const cache::SettingsSnapshot> snapshot =
      impl_->cache.current(configuredSettingsLocation());
  if (!snapshot) return kSettingCacheUnavailable;

  if (parsed.form == cache::CacheKey::Form::kGroup) {
    const cache::SettingsSnapshot::Params* group = snapshot->group(key);
    if (group == nullptr) return kSettingCacheNotFound;
    params = *group;
    return kSettingCacheFound;
  }
  return snapshot->serviceInfo(cache::serviceGroupPath(parsed), params) ? kSettingCacheFound
                                                                        : kSettingCacheNotFound;
}

}  // namespace OxilSetting
