#ifndef OXIL_BUS_BUSCONNECT_H_
#define OXIL_BUS_BUSCONNECT_H_

// Whether one address of an endpoint takes TCP connections, for tools that
// must say which address of a list is down and why.

#include <chrono>
#include <string>

#include "bus/BusEndpoint.h"
#include "bus/export.h"

namespace oxilbus {

// Opens a TCP connection to `address` on a socket of its own and closes it
// at once; sends nothing, and neither uses nor touches the bus's kept
// connections. The host's addresses are resolved and tried in order as a
// call tries them, each attempt given `timeout` in full, until one connects.
// Returns whether one did; if not, `reason` (else left as it was) says why
// the last attempt failed: the system's error text (e.g. "Connection
// refused"), "cannot resolve the host: " and the resolver's text, or "no
// answer within N ms" with N = `timeout`.
// Returns within `timeout` for each address the host resolves to (at most
// 8), apart from the system resolver's time for host names. Any thread.
OXIL_BUS_API bool connects(const BusAddress& address, std::chrono::milliseconds timeout,
                           std::string& reason);

}  // namespace oxilbus

#endif  // OXIL_BUS_BUSCONNECT_H_
