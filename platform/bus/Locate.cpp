/*
 * Asks a bus whether it knows an object, by sending a GIOP LocateRequest and interpreting the
 * answer. locate() walks the endpoint's addresses and what they resolve to, opens a connection for
 * each attempt and lets ask() do the exchange. An attempt that cannot connect, or a peer that
 * refuses the probe without judging the key, leads to the next address; other outcomes end the
 * search. One deadline covers the whole search.
 */
#include <sys/uio.h>

#include <array>
#include <vector>

#include "Address.h"
#include "Giop.h"
#include "GiopReply.h"
#include "GiopRequest.h"
#include "Socket.h"
#include "bus/BusLocate.h"

namespace oxilbus {
namespace {

// A probe is the only message on its connection.
constexpr std::uint32_t kProbeId = 1;
// A peer may report an unknown key by this exception instead of by the status for it, so ask()
// treats both alike.
constexpr char kObjectNotExist[] = "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0";

const char* malformedName(ReplyVerdict why) {
  switch (why) {
    case ReplyVerdict::kBadMagic:
      return "not GIOP";
    case ReplyVerdict::kBadVersion:
      return "not GIOP 1.2";
    case ReplyVerdict::kFragmented:
      return "a fragment";
    case ReplyVerdict::kUnexpectedType:
      return "another GIOP message than a locate reply";
    case ReplyVerdict::kOversized:
      return "a message over the size limit";
    case ReplyVerdict::kWrongRequestId:
      return "a locate reply to another request";
    case ReplyVerdict::kBadReplyStatus:
      return "a locate reply with an unknown status";
    // Truncated messages, bad reply headers and bad exception bodies share this wording.
    default:
      return "a malformed locate reply";
  }
}

// What one connected peer answered; `retry` when it refused the probe
// without judging the key.
LocateResult ask(Socket& socket, const std::string& key, Clock::time_point deadline, bool& retry) {
  LocateResult result;
  std::vector<std::uint8_t> probe = buildLocateRequest(key, kProbeId);
  iovec piece{probe.data(), probe.size()};
  const IoResult sent = socket.sendAll(&piece, 1, deadline);
  if (sent != IoResult::kOk) {
    // A timeout means the peer stayed silent, while other send failures count as a bad answer.
    // Neither sets `retry`, so locate() returns them at once.
    result.status = sent == IoResult::kTimeout ? LocateStatus::kNoAnswer : LocateStatus::kBadAnswer;
    if (sent != IoResult::kTimeout) result.detail = "the connection closed";
    return result;
  }
  // Starts at header size and grows once the body size is known, so receive() is never asked for
  // octets beyond this message.
  std::vector<std::uint8_t> reply(giop::kHeaderSize);
  std::size_t have = 0;
  bool sized = false;
  while (have < reply.size()) {
    std::size_t got = 0;
    const IoResult read = socket.receive(reply.data() + have, reply.size() - have, deadline, got);
    if (read == IoResult::kTimeout) {
      result.status = LocateStatus::kNoAnswer;
      return result;
    }
    if (read != IoResult::kOk) {
      result.status = LocateStatus::kBadAnswer;
      result.detail = "the connection closed";
      return result;
    }
    have += got;
    // The size is worked out once, when all 12 header octets are in; until then, and while the
    // body arrives, the loop just keeps reading.
    if (sized || have < giop::kHeaderSize) continue;
    sized = true;
    const std::optional<std::uint32_t> body = replyBodySize(reply.data(), have);
    if (!body) break;  // parseLocateReply says what is wrong with the header
    // With a body of 8 the buffer becomes 20 and reading goes on at 12. With a body of 0, as in a
    // CloseConnection, the loop ends here. The size limit in replyBodySize() also bounds this
    // allocation.
    reply.resize(giop::kHeaderSize + *body);
  }
  const LocateCheck check = parseLocateReply(reply.data(), have, kProbeId);
  switch (check.verdict) {
    case LocateVerdict::kObjectHere:
      result.status = LocateStatus::kObjectHere;
      break;
    case LocateVerdict::kUnknownObject:
      result.status = LocateStatus::kUnknownObject;
      break;
    case LocateVerdict::kForward:
      result.status = LocateStatus::kForwarded;
      break;
    case LocateVerdict::kSystemException:
      // OBJECT_NOT_EXIST is a judgement on the key. Other system exceptions say nothing certain
      // about it and count as a bad answer.
      result.status = check.exceptionId == kObjectNotExist ? LocateStatus::kUnknownObject
                                                           : LocateStatus::kBadAnswer;
      result.detail = "system exception " + check.exceptionId;
      break;
    case LocateVerdict::kNeedsAddressingMode:
      result.status = LocateStatus::kBadAnswer;
      result.detail = "a request for another addressing mode";
      // The peer did not look the key up, so another address may still give a real answer. The
      // status set here is what the caller sees if none does.
      retry = true;
      break;
    case LocateVerdict::kCloseConnection:
      result.status = LocateStatus::kBadAnswer;
      result.detail = "CloseConnection";
      retry = true;
      break;
    case LocateVerdict::kMessageError:
      result.status = LocateStatus::kBadAnswer;
      result.detail = "MessageError";
      retry = true;
      break;
    case LocateVerdict::kMalformed:
      result.status = LocateStatus::kBadAnswer;
      result.detail = malformedName(check.malformed);
      break;
  }
  return result;
}

}  // namespace

LocateResult locate(const BusEndpoint& endpoint, std::chrono::milliseconds wait) {
  // Fixed once, so resolving, connecting and waiting for answers all draw on the same budget.
  const Clock::time_point deadline = Clock::now() + wait;
  LocateResult last;
  const std::size_t count = endpoint.addresses.size();
  for (std::size_t i = 0; i < count; ++i) {
    const BusAddress& address = endpoint.addresses[i];
    const std::vector<Address> resolved = resolve(address.host, address.port);
    for (std::size_t k = 0; k < resolved.size(); ++k) {
      const Clock::time_point now = Clock::now();
      // `last` is the latest refusal, or a default result if no peer has refused so far.
      if (now >= deadline) return last;
      // Addresses not yet resolved count as one attempt each. With 3 results for the first of 2
      // addresses, the first attempt has 3 + 1 = 4 left, so 2000 ms allow it 500 ms. The count is
      // at least 1, so the division holds.
      const std::size_t attemptsLeft = (resolved.size() - k) + (count - i - 1);
      Socket socket;
      // The share limits only the connect, so that one dead address cannot use up the time of the
      // rest. ask() gets the full deadline. A failed connect leaves an earlier refusal in `last`.
      if (socket.connect(resolved[k], now + (deadline - now) / attemptsLeft) != IoResult::kOk) {
        continue;
      }
      bool retry = false;
      LocateResult answer = ask(socket, endpoint.objectKey, deadline, retry);
      // Names the configured address, not the resolved one that was tried.
      answer.address = shownAddress(address);
      if (!retry) return answer;
      last = std::move(answer);
    }
  }
  return last;
}

}  // namespace oxilbus
