#ifndef YOLCTL_WAITLINES_H_
#define YOLCTL_WAITLINES_H_

// What yolctl says on a terminal while it waits (toolcli::WaitNotice): the
// store or the bus, by name, and how long the wait may last.

#include <chrono>
#include <string>

namespace yolctl {

// The line for a wait on the store at `location` (OXIL_SETTINGS_DB, null
// when unset).
std::string storeWaitLine(const char* location);

// The line for a wait on the bus peer at `endpoint` (YOL_BUS_ENDPOINT, raw;
// null when unset): `what` it waits for, at most `bound`.
std::string busWaitLine(const char* endpoint, const std::string& what,
                        std::chrono::milliseconds bound);

}  // namespace yolctl

#endif  // YOLCTL_WAITLINES_H_
