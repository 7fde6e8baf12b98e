#ifndef OXIL_SETTINGSCACHE_CACHETUNING_H_
#define OXIL_SETTINGSCACHE_CACHETUNING_H_

// The environment variable that tunes the settings cache, and what each of
// its values means, for the cache and for the tools that tell an operator
// what a host will do.

#include <chrono>

#include "settingscache/export.h"

namespace oxilsettingscache {

// Seconds a lookup may answer from the last verified snapshot while the
// store cannot be read (see StoreCache.h): a decimal number of seconds, 0
// turns it off. Read once, at the first lookup.
inline constexpr char kStaleIfErrorVariable[] = "OXIL_SETTINGS_STALE_IF_ERROR";
inline constexpr std::chrono::seconds kDefaultStaleIfError{300};

// The bound a value of kStaleIfErrorVariable gives (`text` null: unset).
// Unset is the default; so is anything that is not digits alone within
// 2^31 - 1 ("", "-1", "5s", " 5"), and then `malformed` (when given) is set.
OXIL_SETTINGSCACHE_API std::chrono::seconds staleIfErrorFrom(const char* text,
                                                             bool* malformed = nullptr);

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_CACHETUNING_H_
