#ifndef OXIL_BUS_YOLCDR_H_
#define OXIL_BUS_YOLCDR_H_

#include <list>

#include "bus/Argument.h"
#include "bus/YolInvokeParam.h"
#include "bus/export.h"
#include "common/OutParamSeq.h"

// Results of YolCdr::invoke. 0 is success; every failure has its own code.
namespace YolBusResult {
constexpr long kOk = 0;
// YOL_BUS_ENDPOINT is unset or empty.
constexpr long kNoEndpoint = -1;
// YOL_BUS_ENDPOINT is not a corbaloc URL of the form corbaloc::HOST:PORT/KEY.
constexpr long kBadEndpoint = -2;
// The host does not resolve, or no TCP connection could be opened to it.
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
// The connection closed or failed before the whole reply arrived, also after
// the one reconnect.
constexpr long kConnectionLost = -8;
// The peer refused the request without running it: a location forward, a
// request for another addressing mode, or a GIOP MessageError.
constexpr long kPeerRefused = -9;
}  // namespace YolBusResult

// The bus invocation library: sends one request to the bus peer and waits for
// its reply.
class OXIL_BUS_API YolCdr {
 public:
  // Sends operation "op<operation>" (decimal, "op83031") as one GIOP 1.2
  // request over TCP to the object named by the environment variable
  // YOL_BUS_ENDPOINT (corbaloc::HOST:PORT/OBJECTKEY; HOST may be a name, an
  // IPv4 address or a bracketed IPv6 address; PORT defaults to 2809), and
  // waits for the reply. Returns YolBusResult::kOk for a reply without
  // exception, else one of the other YolBusResult codes.
  //
  // - The request body is each argument's marshal(), in list order. A null
  //   argument or a false from marshal() sends nothing.
  // - `param` travels with the request in the service context
  //   kYolInvokeContextId (bus/InvokeContext.h). param6 is the timeout in
  //   seconds, clamped to [1, 60]: waiting for the connection, connecting,
  //   sending and waiting for the reply all finish within it. Name resolution
  //   of a HOST that is not a numeric address is the system resolver's and is
  //   not bounded here.
  // - One connection per HOST:PORT stays open for reuse; concurrent callers
  //   take turns on it. A reused connection found closed is reopened once, and
  //   a request whose reused connection broke before any reply byte came is
  //   sent once more on the new one: a peer that died after running it but
  //   before answering can see it twice.
  // - Replies over 64 KiB are refused (kMalformedReply); after a timeout or a
  //   malformed reply the connection is dropped, so a late answer can never be
  //   taken for the reply to a later request.
  // - `out` and `flags` are the platform's; no operation carried today has out
  //   parameters, so invoke leaves both as they are.
  // - Threads: any thread, any number at once. The arguments are used only
  //   during the call. Exceptions: only std::bad_alloc.
  static long invoke(const YolInvokeParam& param, int operation,
                     std::list<OxilCdr::Argument*>& args, Oxilcommon::OutParamSeq& out, int& flags);
};

#endif  // OXIL_BUS_YOLCDR_H_
