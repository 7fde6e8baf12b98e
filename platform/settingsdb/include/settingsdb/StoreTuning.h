#ifndef OXIL_SETTINGSDB_STORETUNING_H_
#define OXIL_SETTINGSDB_STORETUNING_H_

// The environment variables that tune how the settings store is read, and
// what each value of them means: one reading for the library and for the
// tools that tell an operator what a host will do.

#include <chrono>

#include "settingsdb/export.h"

namespace oxilsettingsdb {

// Seconds that connecting to one PostgreSQL host and running one statement
// may take: a decimal number (strtol's: blanks and a sign before the digits
// allowed, nothing after them) from kMinPgTimeoutSeconds to
// kMaxPgTimeoutSeconds. Read at each connect.
inline constexpr char kPgTimeoutVariable[] = "OXIL_SETTINGS_PG_TIMEOUT";
inline constexpr int kDefaultPgTimeoutSeconds = 10;
inline constexpr int kMinPgTimeoutSeconds = 1;
inline constexpr int kMaxPgTimeoutSeconds = 3600;

// The bound a value of kPgTimeoutVariable gives (`text` null: unset). Unset
// or empty is the default; so is anything else that is no such number
// ("5s", "0", "abc", "99999"), and then `malformed` (when given) is set.
OXIL_SETTINGSDB_API std::chrono::seconds pgTimeoutFrom(const char* text, bool* malformed = nullptr);

// How soon a lookup on PostgreSQL sees a change. "strict": every change
// check asks the version row (a round trip per lookup, and a change is seen
// by the next lookup after its commit). Otherwise ("eventual", unset or
// empty) the check reads the change notices that have arrived, without a
// round trip, and a change is seen once its notice has arrived. Read at
// open.
inline constexpr char kFreshnessVariable[] = "OXIL_SETTINGS_FRESHNESS";

enum class Freshness { kEventual, kStrict };

// The mode a value of kFreshnessVariable gives (`text` null: unset). Any
// value but "strict" and "eventual" is eventual and sets `malformed` (when
// given): "Strict" and "strict " too.
OXIL_SETTINGSDB_API Freshness freshnessFrom(const char* text, bool* malformed = nullptr);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_STORETUNING_H_
