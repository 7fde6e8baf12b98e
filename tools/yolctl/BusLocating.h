#ifndef YOLCTL_BUSLOCATING_H_
#define YOLCTL_BUSLOCATING_H_

// What yolctl says about the bus peer's answer to a LocateRequest, and about
// a message the peer refused because it has no such object.

#include <chrono>
#include <string>
#include <vector>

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

// Tries the addresses of `endpoint` in order, each with a TCP connection of
// its own (nothing is sent) bounded by `timeout`, until one takes it. Returns
// that address as messages show it, or "" and sets `failures` to
// "ADDRESS: why; ...". `addresses` (when given) gets every address.
std::string firstConnecting(const oxilbus::BusEndpoint& endpoint, std::chrono::milliseconds timeout,
                            std::string& failures, std::vector<std::string>* addresses = nullptr);

// The problem when no address of YOL_BUS_ENDPOINT=`shownEndpoint` took a
// connection: `failures` as firstConnecting() gives them, `outcome` what it
// means (may be empty), e.g. ", so the message was not posted".
std::string noPeerProblem(const std::string& shownEndpoint, const std::string& failures,
                          const std::string& outcome);

// Why a message to YOL_BUS_ENDPOINT=`endpoint` (raw) was not posted when no
// TCP connection to it opened: each address is asked again, within
// `timeout`, for the system's reason ("Connection refused").
std::string noListenerReason(const char* endpoint, std::chrono::milliseconds timeout);

}  // namespace yolctl

#endif  // YOLCTL_BUSLOCATING_H_
