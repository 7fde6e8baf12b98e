#include "bus/YolCdr.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "Channel.h"
#include "Giop.h"
#include "GiopReply.h"
#include "GiopRequest.h"
#include "bus/BusEndpoint.h"

namespace {

using oxilbus::Clock;
using oxilbus::IoResult;
using oxilbus::ReplyVerdict;

constexpr char kEndpointVariable[] = "YOL_BUS_ENDPOINT";
constexpr int kMinTimeoutSeconds = 1;
constexpr int kMaxTimeoutSeconds = 60;

std::atomic<std::uint32_t> g_nextRequestId{1};

// What one try on the connection came to.
struct Outcome {
  long result;
  // The request surely did not reach the peer's operation (the reused
  // connection broke before any reply octet, or the peer said it was
  // closing), so it may go once more on a new connection.
  bool retry = false;
};

long resultOf(ReplyVerdict verdict) {
  switch (verdict) {
    case ReplyVerdict::kNoException:
      return YolBusResult::kOk;
    case ReplyVerdict::kUserException:
    case ReplyVerdict::kSystemException:
      return YolBusResult::kExceptionReply;
    case ReplyVerdict::kLocationForward:
    case ReplyVerdict::kNeedsAddressingMode:
    case ReplyVerdict::kMessageError:
      return YolBusResult::kPeerRefused;
    case ReplyVerdict::kCloseConnection:
      return YolBusResult::kConnectionLost;
    default:
      return YolBusResult::kMalformedReply;
  }
}

// Reads the reply to request `id`. Drops the connection whenever it cannot be
// trusted for the next request.
Outcome awaitReply(oxilbus::Socket& socket, std::uint32_t id, bool reused,
                   Clock::time_point deadline) {
  std::vector<std::uint8_t> reply(oxilbus::giop::kHeaderSize);
  std::size_t got = 0;
  IoResult read = socket.recvExact(reply.data(), reply.size(), deadline, got);
  if (read != IoResult::kOk) {
    socket.close();
    if (read == IoResult::kTimeout) return {YolBusResult::kTimeout};
    return {YolBusResult::kConnectionLost, reused && got == 0};
  }
  if (const auto bodySize = oxilbus::replyBodySize(reply.data(), reply.size())) {
    reply.resize(reply.size() + *bodySize);
    read = socket.recvExact(reply.data() + oxilbus::giop::kHeaderSize, *bodySize, deadline, got);
    if (read != IoResult::kOk) {
      socket.close();
      return {read == IoResult::kTimeout ? YolBusResult::kTimeout : YolBusResult::kConnectionLost};
    }
  }
  const ReplyVerdict verdict = oxilbus::parseReply(reply.data(), reply.size(), id).verdict;
  const long result = resultOf(verdict);
  if (result != YolBusResult::kOk && result != YolBusResult::kExceptionReply) socket.close();
  return {result, reused && verdict == ReplyVerdict::kCloseConnection};
}

long exchange(oxilbus::Channel& channel, const oxilbus::BusAddress& endpoint,
              std::vector<std::uint8_t>& request, Clock::time_point deadline) {
  oxilbus::Socket& socket = channel.socket;
  if (socket.open() && socket.idleConnectionBroken()) socket.close();
  for (bool retried = false;; retried = true) {
    const bool reused = socket.open() && !retried;
    if (!socket.open()) {
      const IoResult connected = socket.connect(endpoint.host, endpoint.port, deadline);
      if (connected == IoResult::kTimeout) return YolBusResult::kTimeout;
      if (connected != IoResult::kOk) return YolBusResult::kConnectFailed;
    }
    const std::uint32_t id = g_nextRequestId.fetch_add(1, std::memory_order_relaxed);
    oxilbus::setRequestId(request, id);
    const IoResult sent = socket.sendAll(request.data(), request.size(), deadline);
    if (sent != IoResult::kOk) {
      socket.close();
      if (sent == IoResult::kTimeout) return YolBusResult::kTimeout;
      if (reused) continue;
      return YolBusResult::kConnectionLost;
    }
    const Outcome outcome = awaitReply(socket, id, reused, deadline);
    if (!outcome.retry) return outcome.result;
  }
}

}  // namespace

long YolCdr::invoke(const YolInvokeParam& param, int operation, std::list<OxilCdr::Argument*>& args,
                    Oxilcommon::OutParamSeq&, int&) {
  const char* url = std::getenv(kEndpointVariable);
  if (url == nullptr || *url == '\0') return YolBusResult::kNoEndpoint;
  const std::optional<oxilbus::BusEndpoint> endpoint = oxilbus::parseBusEndpoint(url);
  if (!endpoint) return YolBusResult::kBadEndpoint;

  // Built before any connection, so that a failing argument sends nothing.
  std::optional<std::vector<std::uint8_t>> request =
      oxilbus::buildRequest(endpoint->objectKey, "op" + std::to_string(operation), param, args);
  if (!request) return YolBusResult::kMarshalFailed;

  const int seconds = std::clamp(param.param6, kMinTimeoutSeconds, kMaxTimeoutSeconds);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  const std::shared_ptr<oxilbus::Channel> channel =
      oxilbus::channelFor(endpoint->addresses[0].host, endpoint->addresses[0].port);
  const oxilbus::TurnHeld turn(channel->turn, deadline);
  if (!turn.held()) return YolBusResult::kTimeout;
  return exchange(*channel, endpoint->addresses[0], *request, deadline);
}
