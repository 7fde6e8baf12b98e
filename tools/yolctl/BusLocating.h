#ifndef YOLCTL_BUSLOCATING_H_
#define YOLCTL_BUSLOCATING_H_

// What yolctl says about the bus peer's answer to a LocateRequest, and about
// a message the peer refused because it has no such object.

#include <chrono>
#include <string>

#include "bus/BusLocate.h"

namespace yolctl {

struct BusCheck;

// "here", "unknown", "forwarded", "no answer", "bad answer", "unreachable".
const char* locateWord(oxilbus::LocateStatus status);

// The check's "object" line for a bus check that asked.
std::string objectText(const BusCheck& check);

// The problem in `found`, "" when the object is there. `endpoint` and `key`
// are shown as they are (already escaped).
std::string locateProblem(const oxilbus::LocateResult& found, const std::string& endpoint,
                          const std::string& key, std::chrono::milliseconds wait);

// Why a message to YOL_BUS_ENDPOINT=`endpoint` (raw) did not arrive when the
// peer answered it with OBJECT_NOT_EXIST.
std::string unknownObjectReason(const char* endpoint);

}  // namespace yolctl

#endif  // YOLCTL_BUSLOCATING_H_
