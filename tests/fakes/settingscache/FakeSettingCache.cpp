/*
 * Answers settings lookups from one script shared by the process and records each key asked for.
 * The caller's map is replaced, not merged, even when the scripted result reports a failure.
 */
#include "FakeSettingCache.h"

#include "settingscache/Setting.h"

namespace fakes {

SettingCacheScript& settingCache() {
  static SettingCacheScript script;
  return script;
}

void resetSettingCache() { settingCache() = SettingCacheScript{}; }

}  // namespace fakes

namespace OxilSetting {

struct Setting::Impl {};

Setting::Setting() = default;

Setting::~Setting() = default;

Setting* Setting::instance() {
  ++fakes::settingCache().instanceCalls;
  // This object outlives resetSettingCache(), which renews only the script.
  static Setting setting;
  return &setting;
}

int Setting::getGroupParams(const std::string& key, std::map<std::string, std::string>& params) {
  fakes::SettingCacheScript& script = fakes::settingCache();
  script.keys.push_back(key);
  script.mapWasEmpty.push_back(params.empty());
  params = script.answer;
  return script.result;
}

}  // namespace OxilSetting
