#ifndef OXIL_SETTINGSCACHE_ENTRYNAMES_H_
#define OXIL_SETTINGSCACHE_ENTRYNAMES_H_

#include <string_view>

namespace oxilsettingscache {

// The entry names that give a group a part in a service's answer.
inline constexpr std::string_view kAgentId = "agentid";
inline constexpr std::string_view kAgentHandle = "agenthandle";
inline constexpr std::string_view kModuleId = "moduleid";
inline constexpr std::string_view kServiceAgent = "svcagent";

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_ENTRYNAMES_H_
