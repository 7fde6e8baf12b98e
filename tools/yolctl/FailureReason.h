#ifndef YOLCTL_FAILUREREASON_H_
#define YOLCTL_FAILUREREASON_H_

// Turns what the library said into a line that tells the user what to check.

#include <optional>
#include <string>

namespace yolctl {

// `location` as it may be shown: a password in a PostgreSQL connection URI
// (its user information or a "password" parameter) or in a key=value
// connection string is replaced by "***"; everything else stays.
std::string locationWithoutPassword(const std::string& location);

// The code N of the listing's diagnostic line
// "YolConfig::getSvcTypeInfo() fail to init DBAPI.N", if `captured` holds one.
std::optional<int> listingInitCode(const std::string& captured);

// What `captured` holds besides that line (to pass on to standard error).
std::string withoutListingDiagnostic(const std::string& captured);

// Why the listing failed. `store` is OXIL_SETTINGS_DB as this process sees it
// (null when unset); `captured` is what the library wrote to standard output.
std::string listingFailureReason(const std::string& captured, const char* store);

// Why the lookup of service `name` gave nothing.
std::string lookupFailureReason(const std::string& name, const char* store);

// What yolctl can say after a send, since ts_yolMsg reports nothing: where the
// message went (`endpoint` is YOL_BUS_ENDPOINT, null when unset), or that it
// had nowhere to go.
std::string sendNote(const char* endpoint);

}  // namespace yolctl

#endif  // YOLCTL_FAILUREREASON_H_
