#ifndef OXIL_SETTINGSCACHE_CACHEKEY_H_
#define OXIL_SETTINGSCACHE_CACHEKEY_H_

#include <string>
#include <string_view>

namespace oxilsettingscache {

// What a lookup key asks for (the forms are described in Setting.h).
struct CacheKey {
  enum class Form {
    kInvalid,      // finds nothing
    kGroup,        // the entries of the group whose path is the whole key
    kServiceInfo,  // the service information of the group `base` `name` "/"
  };
  Form form = Form::kInvalid;
  std::string_view base;  // views into the key
  std::string_view name;
};

// Frozen: the value, relied on by the platform's callers, who build the
// keys; the C++ name is ours.
inline constexpr std::string_view kFunctionOpen = "&&&";
inline constexpr std::string_view kFunctionClose = "@@@";
inline constexpr std::string_view kServiceInfoFunction = "OXILSYSD_getServiceInfo";

// Never throws; every key that is not exactly of one of the two forms is
// kInvalid. Nothing is trimmed, folded or resolved.
CacheKey parseCacheKey(std::string_view key);

// The path of the group a kServiceInfo key names.
std::string serviceGroupPath(const CacheKey& key);

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_CACHEKEY_H_
