#ifndef OXIL_BUS_BUSLOCATE_H_
#define OXIL_BUS_BUSLOCATE_H_

// Whether the object an endpoint names is there: a GIOP LocateRequest, for
// tools that must tell a wrong object key from a peer that is down.

#include <chrono>
#include <string>

#include "bus/BusEndpoint.h"
#include "bus/export.h"

namespace oxilbus {

enum class LocateStatus {
  kObjectHere,     // the peer serves the object
  kForwarded,      // the peer says the object is served elsewhere
  kUnknownObject,  // the peer has no object of that key
  kUnreachable,    // no address resolved or took a connection in time
  kNoAnswer,       // a peer took the connection but answered nothing in time
  kBadAnswer,      // a peer answered with something else than a locate reply
};

struct LocateResult {
  LocateStatus status = LocateStatus::kUnreachable;
  // "HOST:PORT" (IPv6 in brackets) of the address that answered, or that
  // took the connection; empty for kUnreachable.
  std::string address;
  // For kBadAnswer and for a system exception, what came, e.g.
  // "system exception IDL:omg.org/CORBA/TRANSIENT:1.0"; else empty.
  std::string detail;
};

// Asks the peer at `endpoint` whether it serves the endpoint's object key,
// with one GIOP 1.2 LocateRequest; no operation runs. The addresses are tried
// in order as a call tries them (each connection attempt with an equal share
// of the time left), on connections of its own: the bus's kept connections
// are neither used nor touched. The first peer that answers with a locate
// reply decides; one that refuses the probe (MessageError, CloseConnection,
// another addressing mode) lets the next address answer. UNKNOWN_OBJECT and
// an OBJECT_NOT_EXIST system exception are kUnknownObject.
// Returns within `wait` (give or take 20 ms), apart from the system
// resolver's time for host names. Any thread.
OXIL_BUS_API LocateResult locate(const BusEndpoint& endpoint, std::chrono::milliseconds wait);

}  // namespace oxilbus

#endif  // OXIL_BUS_BUSLOCATE_H_
