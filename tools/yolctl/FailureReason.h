#ifndef YOLCTL_FAILUREREASON_H_
#define YOLCTL_FAILUREREASON_H_

// Turns what the libraries said into one line that names the cause and what
// to check.

#include <optional>
#include <string>

namespace yolctl {

// The code N of the listing's diagnostic line
// "YolConfig::getSvcTypeInfo() fail to init DBAPI.N", if `captured` holds one.
std::optional<int> listingInitCode(const std::string& captured);

// What `captured` holds besides that line (to pass on to standard error).
std::string withoutListingDiagnostic(const std::string& captured);

// "OXIL_SETTINGS_DB=LOCATION" as messages show it: without a password (the
// settings library's own scrubber) and with control characters escaped; or
// "OXIL_SETTINGS_DB (not set)".
std::string storeText(const char* store);

// Why the store at `location` cannot be used, from the settings library's
// code and its reason (may be empty), with the advice for its backend.
std::string storeProblem(const std::string& location, int code, const std::string& reason);

// Why the listing failed. `store` is OXIL_SETTINGS_DB as this process sees it
// (null when unset); `captured` is what the library wrote to standard output;
// `reason` is the store's own reason for the failure, when known.
std::string listingFailureReason(const std::string& captured, const char* store,
                                 const std::string& reason = std::string());

// The note after a send, since ts_yolMsg reports nothing: where the message
// went, read from YOL_BUS_ENDPOINT as the bus library reads it (`endpoint`,
// null when unset). Sets `usable` false when the value cannot work (unset or
// malformed); the note then says why and what form it takes.
std::string sendNote(const char* endpoint, bool& usable);

}  // namespace yolctl

#endif  // YOLCTL_FAILUREREASON_H_
