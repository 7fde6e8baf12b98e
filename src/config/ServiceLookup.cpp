// get_svcinfo_new: a service's agent id and module id from the settings cache.
#include <map>
#include <string>

#include "config/SettingNumber.h"
#include "settingscache/Setting.h"
#include "yolconfig/YolConfig.h"

namespace yolconfig {
namespace {

// Built by the library's static initialisation and released at unload; the
// settings cache reads the part from "&&&" to "@@@" as the function to run.
const std::string svcInfoKeyPrefix = "/oxil/sac/services/&&&OXILSYSD_getServiceInfo@@@";

}  // namespace
}  // namespace yolconfig

extern "C" YOLCONFIG_API int get_svcinfo_new(const char* name, std::uint16_t* agentId,
                                             std::uint16_t* moduleId) {
  if (name == nullptr || agentId == nullptr || moduleId == nullptr) return -1;

  // The name goes in as given: the cache, not this library, decides what a
  // name may hold.
  std::string key = yolconfig::svcInfoKeyPrefix;
  key += name;
  key += '/';

  std::map<std::string, std::string> params;
  // Only what the answer holds counts, not the cache's result code.
  OxilSetting::Setting::instance()->getGroupParams(key, params);
  const auto agent = params.find("agentid");
  if (agent == params.end()) return -1;
  const auto module = params.find("moduleid");
  if (module == params.end()) return -1;
  *agentId = yolconfig::settingToU16(agent->second.c_str());
  *moduleId = yolconfig::settingToU16(module->second.c_str());
  return 0;
}
