#ifndef YOLCONFIG_TESTS_FAKES_SETTINGSCACHE_FAKESETTINGCACHE_H_
#define YOLCONFIG_TESTS_FAKES_SETTINGSCACHE_FAKESETTINGCACHE_H_

// A link-time fake of OxilSetting::Setting: link it instead of the real
// library, script its answer here, and read back what it was asked.

#include <map>
#include <string>
#include <vector>

namespace fakes {

struct SettingCacheScript {
  // What every getGroupParams() puts into the caller's map, and returns.
  std::map<std::string, std::string> answer;
  int result = 0;

  // What happened.
  int instanceCalls = 0;
  std::vector<std::string> keys;  // each key asked for, in order
  std::vector<bool> mapWasEmpty;  // whether each map was empty when handed in
};

SettingCacheScript& settingCache();
void resetSettingCache();

}  // namespace fakes

#endif  // YOLCONFIG_TESTS_FAKES_SETTINGSCACHE_FAKESETTINGCACHE_H_
