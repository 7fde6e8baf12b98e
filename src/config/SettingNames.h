#ifndef YOLCONFIG_CONFIG_SETTINGNAMES_H_
#define YOLCONFIG_CONFIG_SETTINGNAMES_H_

// The entry names that the listing and the lookup read, as stored files,
// the settings tools and the settings cache spell them.

namespace yolconfig {

// Fixed by the platform's callers; do not rename.
inline constexpr char kModuleIdEntry[] = "moduleid";
// Fixed by the platform's callers; do not rename.
inline constexpr char kServiceTypeEntry[] = "svctype";
// Fixed by the platform's callers; do not rename.
inline constexpr char kServiceAgentEntry[] = "svcagent";
// Fixed by the platform's callers; do not rename.
inline constexpr char kAgentIdEntry[] = "agentid";
// Fixed by the platform's callers; do not rename.
inline constexpr char kAgentHandleEntry[] = "agenthandle";

}  // namespace yolconfig

#endif  // YOLCONFIG_CONFIG_SETTINGNAMES_H_
