#ifndef YOLCONFIG_TREERULES_SETTINGNAMES_H_
#define YOLCONFIG_TREERULES_SETTINGNAMES_H_

// The entry names that the listing and the lookup read, as stored files,
// the settings tools and the settings cache spell them, and the lookup's key.

namespace yolconfig {

// Frozen: the value, relied on by the settings trees the platform stores; the C++ name is ours.
inline constexpr char kModuleIdEntry[] = "moduleid";
// Frozen: the value, relied on by the settings trees the platform stores; the C++ name is ours.
inline constexpr char kServiceTypeEntry[] = "svctype";
// Frozen: the value, relied on by the settings trees the platform stores; the C++ name is ours.
inline constexpr char kServiceAgentEntry[] = "svcagent";
// Frozen: the value, relied on by the settings trees the platform stores; the C++ name is ours.
inline constexpr char kAgentIdEntry[] = "agentid";
// Frozen: the value, relied on by the settings trees the platform stores; the C++ name is ours.
inline constexpr char kAgentHandleEntry[] = "agenthandle";

// The lookup's key before the service's name. No stored path: the settings
// cache parses the key, reading the part from "&&&" to "@@@" as the function
// to run (tests/seams ties it to the cache's parser) and the part before it
// as where the service's group lies. A constant array, not a std::string:
// nothing to destroy, so a lookup from an exit handler that runs after the
// library's destructors still has it.
// Frozen: the value, relied on by the platform's settings cache library; the
// C++ name is ours.
inline constexpr char kServiceInfoKeyPrefix[] = "/oxil/sac/services/&&&OXILSYSD_getServiceInfo@@@";

}  // namespace yolconfig

#endif  // YOLCONFIG_TREERULES_SETTINGNAMES_H_
