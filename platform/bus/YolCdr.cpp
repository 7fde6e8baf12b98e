#include "bus/YolCdr.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Address.h"
#include "Channel.h"
#include "Giop.h"
#include "GiopReply.h"
#include "GiopRequest.h"
#include "Registry.h"
#include "bus/BusEndpoint.h"
#include "bus/LastInvoke.h"

namespace {

using oxilbus::Clock;
using oxilbus::IoResult;
using oxilbus::ReplyVerdict;

// Operation n travels as "op" and n in decimal ("op83031").
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr char kOperationPrefix[] = "op";
constexpr int kMinTimeoutSeconds = 1;
constexpr int kMaxTimeoutSeconds = 60;
// A reply of the operations carried today is a few dozen octets; a larger
// one is read on from the heap.
constexpr std::size_t kReplyBufferSize = 512;
// A message's pieces, one per buffer of its stream: a few, unless its
// arguments grew the stream in many steps.
constexpr std::size_t kFewPieces = 8;

constexpr char kObjectNotExist[] = "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0";

// The calling thread's last call, for lastInvokeOnThisThread(). Trivially
// destructible: safe in threads that outlive main.
thread_local oxilbus::LastInvoke t_last{};

// What one try on a connection came to.
struct Outcome {
  long result;
  // The request surely did not reach the peer's operation (it was never
  // wholly handed to the kernel, the connection ended before the peer's TCP
  // acknowledged any of it (see exchange()), or the peer refused it or said
  // it was closing), so it may go to another connection.
  bool notRun = false;
  // The connection ended before any octet of a reply came; `reset` when
  // the peer reset it rather than ending it in order.
  bool endedBeforeReply = false;
  bool reset = false;
};

long resultOf(ReplyVerdict verdict) {
  switch (verdict) {
    case ReplyVerdict::kNoException:
      return oxilbus::invokeresult::kOk;
    case ReplyVerdict::kUserException:
    case ReplyVerdict::kSystemException:
      return oxilbus::invokeresult::kExceptionReply;
    case ReplyVerdict::kLocationForward:
    case ReplyVerdict::kNeedsAddressingMode:
    case ReplyVerdict::kMessageError:
      return oxilbus::invokeresult::kPeerRefused;
    case ReplyVerdict::kCloseConnection:
      return oxilbus::invokeresult::kConnectionLost;
    default:
      return oxilbus::invokeresult::kMalformedReply;
  }
}

bool refusedUnrun(ReplyVerdict verdict) {
  return verdict == ReplyVerdict::kCloseConnection || verdict == ReplyVerdict::kLocationForward ||
         verdict == ReplyVerdict::kNeedsAddressingMode || verdict == ReplyVerdict::kMessageError;
}

// Reads the reply to request `id`: whatever has arrived in one receive, then
// only what is still missing. Drops the connection whenever it cannot be
// trusted for the next request, except when it ended before any reply
// octet: exchange() still asks the kernel about it then.
Outcome awaitReply(oxilbus::Socket& socket, std::uint32_t id, Clock::time_point deadline) {
  std::array<std::uint8_t, kReplyBufferSize> buffer;
  std::vector<std::uint8_t> large;
  std::uint8_t* reply = buffer.data();
  std::size_t capacity = buffer.size();
  std::size_t have = 0;
  std::size_t want = oxilbus::giop::kHeaderSize;
  bool sized = false;
  while (have < want) {
    std::size_t got = 0;
    const IoResult read = socket.receive(reply + have, capacity - have, deadline, got);
    if ((read == IoResult::kClosed || read == IoResult::kReset) && have == 0) {
      return {oxilbus::invokeresult::kConnectionLost, false, true, read == IoResult::kReset};
    }
    if (read != IoResult::kOk) {
      socket.close();
      return {read == IoResult::kTimeout ? oxilbus::invokeresult::kTimeout
                                         : oxilbus::invokeresult::kConnectionLost};
    }
    have += got;
    if (sized || have < oxilbus::giop::kHeaderSize) continue;
    sized = true;
    const std::optional<std::uint32_t> bodySize = oxilbus::replyBodySize(reply, have);
    if (!bodySize) break;  // parseReply says what is wrong with the header
    want = oxilbus::giop::kHeaderSize + *bodySize;
    if (want > capacity) {
      large.assign(reply, reply + have);
      large.resize(want);
      reply = large.data();
      capacity = want;
    }
  }
  // Octets past this message were never asked for.
  const bool unasked = have > want;
  const oxilbus::ReplyCheck check = oxilbus::parseReply(reply, std::min(have, want), id);
  const ReplyVerdict verdict = check.verdict;
  t_last.objectNotExist =
      verdict == ReplyVerdict::kSystemException && check.exceptionId == kObjectNotExist;
  const long result = resultOf(verdict);
  if (unasked ||
      (result != oxilbus::invokeresult::kOk && result != oxilbus::invokeresult::kExceptionReply)) {
    socket.close();
  }
  return {result, refusedUnrun(verdict)};
}

// One request and its reply on a connection that is open and the caller's.
Outcome exchange(oxilbus::Registry& registry, oxilbus::Socket& socket,
                 oxilbus::GiopRequest& request, Clock::time_point deadline) {
  const std::uint32_t id = registry.nextRequestId();
  request.setRequestId(id);
  std::array<iovec, kFewPieces> few;
  std::vector<iovec> many;
  const std::size_t count = request.pieceCount();
  if (count > few.size()) many.resize(count);
  iovec* const pieces = count > few.size() ? many.data() : few.data();
  request.pieces(pieces);
  const std::uint64_t sentBefore = socket.bytesSent();
  const IoResult sent = socket.sendAll(pieces, count, deadline);
  if (sent != IoResult::kOk) {
    // Not all of it reached the kernel, so the peer cannot have run it.
    socket.close();
    return {sent == IoResult::kTimeout ? oxilbus::invokeresult::kTimeout
                                       : oxilbus::invokeresult::kConnectionLost,
            true};
  }
  Outcome outcome = awaitReply(socket, id, deadline);
  if (outcome.endedBeforeReply) {
    // Whether the peer's reader can have taken the request, told by what
    // the peer's TCP acknowledged (the kernel's count; a reset empties our
    // send queue, so the queue itself no longer tells):
    // - any octet of it: it reached the peer, which may have run it;
    // - none, and the connection ended in order: the peer's end came before
    //   the request reached it (that end would acknowledge what it read);
    // - none, and a reset, on a new connection: a peer's TCP acknowledges at
    //   once the first data of a connection, so nothing reached it;
    // - none, and a reset, on a kept connection: a peer's TCP holds back its
    //   acknowledgement for the reply it expects to send, so a peer that read
    //   the request and reset at once (a proxy whose backend died) left no
    //   trace; it may have run.
    const bool acknowledged = socket.peerAcknowledgedAfter(sentBefore);
    outcome.notRun = !acknowledged && (!outcome.reset || sentBefore == 0);
    socket.close();
  }
  return outcome;
}

class Call {
 public:
  Call(oxilbus::Registry& registry, std::string_view route, const oxilbus::BusEndpoint& endpoint,
       oxilbus::GiopRequest& request, Clock::time_point deadline)
      : registry_(registry),
        route_(route),
        endpoint_(endpoint),
        request_(request),
        deadline_(deadline) {}

  long run() {
    // The connections this endpoint kept, while they hold: an idle one, or
    // a new one to the same address while another is in use.
    if (const std::shared_ptr<oxilbus::Channel> kept = registry_.kept(route_)) {
      oxilbus::Lease lease;
      const oxilbus::Channel::Take taken = lease.take(*kept, deadline_, /*kept=*/true);
      if (taken == oxilbus::Channel::Take::kTimeout) return oxilbus::invokeresult::kTimeout;
      if (taken == oxilbus::Channel::Take::kTaken) {
        bool done = false;
        // A new connection gets the share of the first of the endpoint's
        // addresses, so that a kept address gone silent leaves time for the
        // others.
        const long result = onConnection(lease, *kept, shareOf(endpoint_.addresses.size()), done);
        if (done) return result;
        last_ = result;
      }
    }
    // Otherwise from the first address on, each of its host's addresses in
    // turn, until one answers or the deadline passes.
    const std::size_t count = endpoint_.addresses.size();
    for (std::size_t i = 0; i < count; ++i) {
      const oxilbus::BusAddress& address = endpoint_.addresses[i];
      const std::vector<oxilbus::Address> resolved = oxilbus::resolve(address.host, address.port);
      if (resolved.empty()) last_ = oxilbus::invokeresult::kConnectFailed;
      for (std::size_t k = 0; k < resolved.size(); ++k) {
        if (Clock::now() >= deadline_) return oxilbus::invokeresult::kTimeout;
        // What is left is shared among the attempts still to come, so that
        // an address that swallows connection attempts cannot take it all.
        const Clock::time_point slice = shareOf((resolved.size() - k) + (count - i - 1));
        bool done = false;
        const long result = attempt(resolved[k], slice, done);
        if (done) return result;
        last_ = result;
      }
    }
    return last_;
  }

 private:
  // An equal share of the time left for each of `attempts` attempts.
  Clock::time_point shareOf(std::size_t attempts) const {
    const Clock::time_point now = Clock::now();
    return now + (deadline_ - now) / static_cast<int>(attempts > 0 ? attempts : 1);
  }

  // One address: a connection of its channel, connected if it is not yet,
  // the exchange. `done` unless the request surely did not run there.
  long attempt(const oxilbus::Address& address, Clock::time_point slice, bool& done) {
    const std::shared_ptr<oxilbus::Channel> channel = registry_.channel(address);
    oxilbus::Lease lease;
    if (lease.take(*channel, slice, /*kept=*/false) != oxilbus::Channel::Take::kTaken) {
      return oxilbus::invokeresult::kTimeout;
    }
    const long result = onConnection(lease, *channel, slice, done);
    // The peer answered: its address is the one this endpoint keeps.
    if (done && lease.socket().open()) registry_.keep(route_, channel->address);
    return result;
  }

  long onConnection(oxilbus::Lease& lease, oxilbus::Channel& channel, Clock::time_point slice,
                    bool& done) {
    oxilbus::Socket& socket = lease.socket();
    if (!socket.open()) {
      const IoResult connected = socket.connect(channel.address, slice);
      if (connected != IoResult::kOk) {
        return connected == IoResult::kTimeout ? oxilbus::invokeresult::kTimeout
                                               : oxilbus::invokeresult::kConnectFailed;
      }
    }
    const Outcome outcome = exchange(registry_, socket, request_, deadline_);
    done = !outcome.notRun;
    return outcome.result;
  }

  oxilbus::Registry& registry_;
  std::string_view route_;
  const oxilbus::BusEndpoint& endpoint_;
  oxilbus::GiopRequest& request_;
  const Clock::time_point deadline_;
  long last_ = oxilbus::invokeresult::kConnectFailed;
};

}  // namespace

namespace {

long invokeOnce(const YolInvokeParam& param, int operation, std::list<OxilCdr::Argument*>& args) {
  const char* url = std::getenv(oxilbus::kBusEndpointVariable);
  if (url == nullptr || *url == '\0') return oxilbus::invokeresult::kNoEndpoint;
  const oxilbus::CallScope scope;
  if (scope.registry() == nullptr) return oxilbus::invokeresult::kShutDown;
  const std::shared_ptr<const oxilbus::BusEndpoint> endpoint = scope.registry()->endpoint(url);
  if (!endpoint) return oxilbus::invokeresult::kBadEndpoint;

  // Built before any connection, so that a failing argument sends nothing.
  oxilbus::GiopRequest request;
  if (!request.build(endpoint->objectKey, kOperationPrefix + std::to_string(operation), param,
                     args)) {
    return oxilbus::invokeresult::kMarshalFailed;
  }

  const int seconds = std::clamp(param.param6, kMinTimeoutSeconds, kMaxTimeoutSeconds);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  const long result = Call(*scope.registry(), url, *endpoint, request, deadline).run();
  scope.registry()->prune();
  return result;
}

}  // namespace

long YolCdr::invoke(const YolInvokeParam& param, int operation, std::list<OxilCdr::Argument*>& args,
                    Oxilcommon::OutParamSeq&, int&) {
  t_last = {};
  t_last.result = invokeOnce(param, operation, args);
  return t_last.result;
}

namespace oxilbus {

LastInvoke lastInvokeOnThisThread() { return t_last; }

}  // namespace oxilbus
