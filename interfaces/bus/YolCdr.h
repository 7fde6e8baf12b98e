#ifndef OXIL_BUS_YOLCDR_H_
#define OXIL_BUS_YOLCDR_H_

#include <list>

#include "bus/Argument.h"
#include "bus/YolInvokeParam.h"
#include "bus/export.h"
#include "common/OutParamSeq.h"

// Results of YolCdr::invoke. 0 is success; every failure has its own code.
namespace oxilbus::invokeresult {
constexpr long kOk = 0;
// YOL_BUS_ENDPOINT is unset or empty.
constexpr long kNoEndpoint = -1;
// YOL_BUS_ENDPOINT is not a corbaloc URL of the form
// corbaloc::HOST[:PORT][,:HOST[:PORT]...]/KEY (see bus/BusEndpoint.h).
constexpr long kBadEndpoint = -2;
// No address resolves, or no TCP connection could be opened to any.
constexpr long kConnectFailed = -3;
// An argument was null or its marshal() returned false; nothing was sent.
constexpr long kMarshalFailed = -4;
// The call did not finish within its timeout (see invoke).
constexpr long kTimeout = -5;
// The peer answered with a user or system exception.
constexpr long kExceptionReply = -6;
// The answer was not a well-formed GIOP 1.2 reply to this request (bad
// header, wrong request id, truncated, over the size limit, ...).
constexpr long kMalformedReply = -7;
// The connection closed or failed before the whole reply arrived.
constexpr long kConnectionLost = -8;
// The peer refused the request without running it: a location forward, a
// request for another addressing mode, or a GIOP MessageError.
constexpr long kPeerRefused = -9;
// The library is being unloaded or the process is past its exit handlers;
// nothing was sent.
constexpr long kShutDown = -10;
}  // namespace oxilbus::invokeresult

// The bus invocation library: sends one request to the bus peer and waits for
// its reply.
// Frozen: the name, relied on by the platform's callers.
class OXIL_BUS_API YolCdr {
 public:
  // Sends operation "op<operation>" (decimal, "op83031") as one GIOP 1.2
  // request over TCP to the object named by the environment variable
  // YOL_BUS_ENDPOINT (bus/BusEndpoint.h: corbaloc with one or more
  // addresses, corbaloc::HOST[:PORT][,:HOST[:PORT]...]/OBJECTKEY; HOST may be
  // a name, an IPv4 address or a bracketed IPv6 address; PORT defaults to
  // 2809), and waits for the reply. Returns oxilbus::invokeresult::kOk for a reply
  // without exception, else one of the other oxilbus::invokeresult codes.
  //
  // - The request body is each argument's marshal(), in list order, written
  //   once into the buffer that is sent. A null argument or a false from
  //   marshal() sends nothing.
  // - `param` travels with the request in the service context
  //   oxilbus::invokecontext::kId (bus/InvokeContext.h). param6 is the timeout in
  //   seconds, clamped to [1, 60]: waiting for the connection, connecting,
  //   sending and waiting for the reply all finish within it (give or take
  //   20 ms). Name resolution of a HOST that is not a numeric address is the
  //   system resolver's and is not bounded here.
  // - Addresses: an endpoint keeps the connection of the first address that
  //   answered and sends there while it holds. With none (the first call, or
  //   after it broke) the addresses are tried in order, and for a host name
  //   each address it resolves to; each connection attempt gets an equal
  //   share of the time left among the attempts still to come, so an
  //   address that swallows connection attempts cannot use it all.
  // - At most once: a request goes to another connection only when it surely
  //   did not run: not all of it was sent; the connection ended before any
  //   reply octet and the peer's TCP had acknowledged none of the request,
  //   either in order (typically a kept connection that the peer closed
  //   while it was idle) or by a reset on the connection's first request;
  //   or the peer answered with CloseConnection, a MessageError, a location
  //   forward or a request for another addressing mode. A request of which
  //   the peer's TCP acknowledged any octet is never sent again, whatever
  //   follows (a reset, as from a proxy whose backend died, included), and
  //   neither is one on a kept connection that the peer reset: its TCP may
  //   have held back the acknowledgement. Those give kConnectionLost.
  // - Connections: one per resolved address (so spellings of one address
  //   share it), shared by every endpoint that names it; concurrent callers
  //   take turns on it. At most 4 stay open while no call uses them; beyond
  //   that the least recently used is closed. A request and its reply cost
  //   two system calls on a kept connection.
  // - Replies over 64 KiB are refused (kMalformedReply); after a timeout or a
  //   malformed reply the connection is dropped, so a late answer can never be
  //   taken for the reply to a later request.
  // - `out` and `flags` are the platform's; no operation carried today has out
  //   parameters, so invoke leaves both as they are.
  // - Threads: any thread, any number at once. The arguments are used only
  //   during the call. Exceptions: only std::bad_alloc.
  // - Process life: calls from exit handlers and from threads that outlive
  //   main are safe; once the library is unloaded or the process is past its
  //   exit handlers, calls give kShutDown. After fork() the child has
  //   connections of its own and never uses the parent's.
  static long invoke(const YolInvokeParam& param, int operation,
                     std::list<OxilCdr::Argument*>& args, Oxilcommon::OutParamSeq& out, int& flags);
};

#endif  // OXIL_BUS_YOLCDR_H_
