#ifndef OXIL_BUS_GIOPREPLY_H_
#define OXIL_BUS_GIOPREPLY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace oxilbus {

// Largest reply body (octets after the 12-octet header) the bus accepts. The
// operations it carries answer with a few dozen octets.
constexpr std::uint32_t kMaxReplyBodySize = 64 * 1024;

enum class ReplyVerdict {
  // Well-formed answers to our request.
  kNoException,
  kUserException,
  kSystemException,
  kLocationForward,  // LOCATION_FORWARD or LOCATION_FORWARD_PERM
  kNeedsAddressingMode,
  // Well-formed messages that are not a reply.
  kCloseConnection,
  kMessageError,
  // Malformed.
  kBadMagic,
  kBadVersion,      // not GIOP 1.2
  kFragmented,      // more-fragments flag set: the bus takes whole replies only
  kUnexpectedType,  // a request, a fragment, ... where a reply belongs
  kOversized,       // declared body over kMaxReplyBodySize
  kTruncated,       // fewer octets than the header declares
  kTrailingOctets,  // more octets than the header declares
  kBadReplyHeader,  // the declared body is too short for the reply's own fields
  kWrongRequestId,
  kBadReplyStatus,
  kBadExceptionBody,  // an exception reply without a readable repository id
};

struct ReplyCheck {
  ReplyVerdict verdict;
  // For exception replies, the exception's repository id.
  std::string exceptionId;
};

// How many octets follow the 12-octet GIOP header `header`, when it is a GIOP
// 1.2 header in either byte order that declares no more than
// kMaxReplyBodySize; otherwise nothing (parseReply on the header alone then
// tells why). Needs at least kHeaderSize octets.
std::optional<std::uint32_t> replyBodySize(const std::uint8_t* header, std::size_t size);

// Judges one whole message as the answer to request `requestId`: `data` holds
// the header and exactly the body it declares. Trusts no length in the
// message; reads nothing outside [data, data + size). Pure: no state, no I/O.
ReplyCheck parseReply(const std::uint8_t* data, std::size_t size, std::uint32_t requestId);

// What a peer answered to a LocateRequest.
enum class LocateVerdict {
  kObjectHere,
  kUnknownObject,  // UNKNOWN_OBJECT
  kForward,        // OBJECT_FORWARD or OBJECT_FORWARD_PERM
  kSystemException,
  kNeedsAddressingMode,
  kCloseConnection,
  kMessageError,
  kMalformed,  // `malformed` says how
};

struct LocateCheck {
  LocateVerdict verdict;
  // For kSystemException, the exception's repository id.
  std::string exceptionId;
  // For kMalformed: kBadMagic ... kBadExceptionBody (kBadReplyStatus for a
  // locate status out of range, kUnexpectedType for another message type).
  ReplyVerdict malformed = ReplyVerdict::kNoException;
};

// Judges one whole message as the answer to LocateRequest `requestId`, as
// parseReply() judges replies (the same header checks, the same bounds).
LocateCheck parseLocateReply(const std::uint8_t* data, std::size_t size, std::uint32_t requestId);

}  // namespace oxilbus

#endif  // OXIL_BUS_GIOPREPLY_H_
