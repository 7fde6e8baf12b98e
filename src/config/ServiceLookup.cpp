// get_svcinfo_new: a service's agent id and module id from the settings cache.
#include <map>
#include <string>

#include "treerules/SettingNames.h"
#include "config/SettingNumber.h"
#include "settingscache/Setting.h"
#include "yolconfig/YolConfig.h"

extern "C" YOLCONFIG_API int get_svcinfo_new(const char* name, std::uint16_t* agentId,
                                             std::uint16_t* moduleId) {
  if (name == nullptr || agentId == nullptr || moduleId == nullptr) return -1;

  // The name goes in as given: the cache, not this library, decides what a
  // name may hold.
  std::string key(yolconfig::kServiceInfoKeyPrefix, sizeof(yolconfig::kServiceInfoKeyPrefix) - 1);
  key += name;
  key += '/';

  std::map<std::string, std::string> params;
  // Only what the answer holds counts, not the cache's result code.
  OxilSetting::Setting::instance()->getGroupParams(key, params);
  const auto agent = params.find(yolconfig::kAgentIdEntry);
  if (agent == params.end()) return -1;
  const auto module = params.find(yolconfig::kModuleIdEntry);
  if (module == params.end()) return -1;
  *agentId = yolconfig::settingToU16(agent->second.c_str());
  *moduleId = yolconfig::settingToU16(module->second.c_str());
  return 0;
}
