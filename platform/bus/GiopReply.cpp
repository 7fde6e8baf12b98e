/*
 * Judges a complete GIOP message as the answer to a request or a locate request. Both entry points
 * check the fixed header first, then that the size matches the declared one exactly, and only then
 * look at the message type and the body. The body is read through a bounds-checked reader in the
 * byte order the header's flags name. The first check that fails decides the verdict, so the order
 * of the checks is part of the result.
 */
#include "GiopReply.h"

#include <cstring>

#include "Giop.h"

namespace oxilbus {
namespace {

// Reads CDR from a byte range, with alignment relative to the range's start
// (the first octet of the GIOP message) and every read bounds-checked.
class CdrReader {
 public:
  // The sender picks the byte order, so swapping is needed only when it differs from this
  // machine's; this is settled once for all reads.
  CdrReader(const std::uint8_t* data, std::size_t size, bool littleEndian)
      : data_(data), size_(size), swap_(littleEndian != kNativeLittle) {}

  // Takes any position: past the end, remaining() is 0 and reads fail.
  void seek(std::size_t pos) { pos_ = pos; }
  std::size_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }

  bool align(std::size_t alignment) {
    // Rounds up to a multiple: from 20 with alignment 8, 27 / 8 * 8 = 24. Landing exactly on the
    // end is allowed, since the read that follows checks for itself.
    const std::size_t aligned = (pos_ + alignment - 1) / alignment * alignment;
    if (aligned > size_) return false;
    pos_ = aligned;
    return true;
  }

  bool ulong(std::uint32_t& value) {
    if (!align(4) || remaining() < 4) return false;
    // memcpy, because the buffer itself may start at any address; only the offset in the message
    // is aligned.
    std::memcpy(&value, data_ + pos_, 4);
    if (swap_) value = __builtin_bswap32(value);
    pos_ += 4;
    return true;
  }

  bool skip(std::size_t count) {
    // Compares with what is left instead of adding to `pos_`, so a huge count cannot wrap around.
    if (remaining() < count) return false;
    pos_ += count;
    return true;
  }

  // A CDR string: its length counts the terminating NUL, which must be there.
  bool string(std::string& value) {
    std::uint32_t length = 0;
    // A length of 0 has no room for the NUL and would make `length - 1` wrap.
    if (!ulong(length) || length == 0 || remaining() < length) return false;
    const char* text = reinterpret_cast<const char*>(data_ + pos_);
    if (text[length - 1] != '\0') return false;
    value.assign(text, length - 1);
    pos_ += length;
    return true;
  }

 private:
  static constexpr bool kNativeLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool swap_;
};

struct Header {
  bool littleEndian;
  std::uint8_t type;
  std::uint32_t bodySize;
};

// The fixed header's checks, in the order a reader meets the fields.
std::optional<ReplyVerdict> checkHeader(const std::uint8_t* data, std::size_t size,
                                        Header& header) {
  // Must come first: the checks below read octets 0 to 11 without looking at the size again.
  if (size < giop::kHeaderSize) return ReplyVerdict::kTruncated;
  if (std::memcmp(data, "GIOP", 4) != 0) return ReplyVerdict::kBadMagic;
  if (data[4] != giop::kMajor || data[5] != giop::kMinor) return ReplyVerdict::kBadVersion;
  const std::uint8_t flags = data[6];
  header.littleEndian = (flags & giop::kFlagLittleEndian) != 0;
  if ((flags & giop::kFlagMoreFragments) != 0) return ReplyVerdict::kFragmented;
  header.type = data[7];
  // Limited to the header, whose size field at 8 to 11 always fits, so the result of ulong() needs
  // no check.
  CdrReader reader(data, giop::kHeaderSize, header.littleEndian);
  reader.seek(giop::kSizeOffset);
  reader.ulong(header.bodySize);
  // Exactly 65536 still passes.
  if (header.bodySize > kMaxReplyBodySize) return ReplyVerdict::kOversized;
  return std::nullopt;
}

ReplyCheck parseReplyBody(const std::uint8_t* data, std::size_t size, bool littleEndian,
                          std::uint32_t requestId) {
  CdrReader reader(data, size, littleEndian);
  // Starts inside the whole message, not on a sub-range, because CDR alignment counts from the
  // message's first octet.
  reader.seek(giop::kHeaderSize);
  std::uint32_t id = 0;
  std::uint32_t status = 0;
  if (!reader.ulong(id) || !reader.ulong(status)) return {ReplyVerdict::kBadReplyHeader, {}};
  std::uint32_t contexts = 0;
  if (!reader.ulong(contexts)) return {ReplyVerdict::kBadReplyHeader, {}};
  // Each context needs at least 8 octets, so a huge count fails fast.
  for (std::uint32_t i = 0; i < contexts; ++i) {
    std::uint32_t contextId = 0;
    std::uint32_t length = 0;
    // The next ulong() skips the padding: a first context has its id at 24, its length at 28 and
    // its data from 32; with 5 octets of data it ends at 37, and the next id is read at 40.
    if (!reader.ulong(contextId) || !reader.ulong(length) || !reader.skip(length)) {
      return {ReplyVerdict::kBadReplyHeader, {}};
    }
  }
  // Checked after the contexts, so a reply that is both cut short and for another request counts
  // as a bad header.
  if (id != requestId) return {ReplyVerdict::kWrongRequestId, {}};

  switch (status) {
    case giop::kNoException:
      return {ReplyVerdict::kNoException, {}};
    case giop::kUserException:
    case giop::kSystemException: {
      std::string exceptionId;
      // A GIOP 1.2 reply body starts on a multiple of 8, so contexts ending at 37 put it at 40.
      // Only the repository id, its first field, is read.
      if (!reader.align(8) || !reader.string(exceptionId)) {
        return {ReplyVerdict::kBadExceptionBody, {}};
      }
      return {status == giop::kUserException ? ReplyVerdict::kUserException
                                             : ReplyVerdict::kSystemException,
              exceptionId};
    }
    case giop::kLocationForward:
    case giop::kLocationForwardPerm:
      // The new location in the body is neither read nor checked.
      return {ReplyVerdict::kLocationForward, {}};
    case giop::kNeedsAddressingMode:
      return {ReplyVerdict::kNeedsAddressingMode, {}};
    default:
      return {ReplyVerdict::kBadReplyStatus, {}};
  }
}

// Keeps the detailed reason next to the general verdict, so both parsers share one set of causes
// for bad messages.
LocateCheck malformed(ReplyVerdict why) { return {LocateVerdict::kMalformed, {}, why}; }

LocateCheck parseLocateReplyBody(const std::uint8_t* data, std::size_t size, bool littleEndian,
                                 std::uint32_t requestId) {
  CdrReader reader(data, size, littleEndian);
  reader.seek(giop::kHeaderSize);
  std::uint32_t id = 0;
  std::uint32_t status = 0;
  if (!reader.ulong(id) || !reader.ulong(status)) return malformed(ReplyVerdict::kBadReplyHeader);
  // A locate reply has no service contexts, so the id can be judged as soon as both fields are
  // read.
  if (id != requestId) return malformed(ReplyVerdict::kWrongRequestId);
  switch (status) {
    case giop::kObjectHere:
      return {LocateVerdict::kObjectHere, {}};
    case giop::kUnknownObject:
      return {LocateVerdict::kUnknownObject, {}};
    case giop::kObjectForward:
    case giop::kObjectForwardPerm:
      return {LocateVerdict::kForward, {}};
    case giop::kLocSystemException: {
      std::string exceptionId;
      if (!reader.align(8) || !reader.string(exceptionId)) {
        return malformed(ReplyVerdict::kBadExceptionBody);
      }
      return {LocateVerdict::kSystemException, exceptionId};
    }
    case giop::kLocNeedsAddressingMode:
      return {LocateVerdict::kNeedsAddressingMode, {}};
    default:
      return malformed(ReplyVerdict::kBadReplyStatus);
  }
}

}  // namespace

// For a reader that has only the header so far and must know how much to fetch. The message type
// is not looked at, so a close or error message gives its size as well.
std::optional<std::uint32_t> replyBodySize(const std::uint8_t* header, std::size_t size) {
  Header fields{};
  if (checkHeader(header, size, fields).has_value()) return std::nullopt;
  return fields.bodySize;
}

ReplyCheck parseReply(const std::uint8_t* data, std::size_t size, std::uint32_t requestId) {
  Header header{};
  if (const auto bad = checkHeader(data, size, header)) return {*bad, {}};
  // Cannot overflow: checkHeader has capped the body at 64 KiB.
  const std::size_t declared = giop::kHeaderSize + header.bodySize;
  if (size < declared) return {ReplyVerdict::kTruncated, {}};
  if (size > declared) return {ReplyVerdict::kTrailingOctets, {}};
  switch (header.type) {
    case giop::kReply:
      return parseReplyBody(data, size, header.littleEndian, requestId);
    // These two types carry no request id, so they are reported whichever request was waiting.
    case giop::kCloseConnection:
      return {ReplyVerdict::kCloseConnection, {}};
    case giop::kMessageError:
      return {ReplyVerdict::kMessageError, {}};
    default:
      return {ReplyVerdict::kUnexpectedType, {}};
  }
}

LocateCheck parseLocateReply(const std::uint8_t* data, std::size_t size, std::uint32_t requestId) {
  Header header{};
  if (const auto bad = checkHeader(data, size, header)) return malformed(*bad);
  const std::size_t declared = giop::kHeaderSize + header.bodySize;
  if (size < declared) return malformed(ReplyVerdict::kTruncated);
  if (size > declared) return malformed(ReplyVerdict::kTrailingOctets);
  // A plain Reply is an unexpected type here, just as a LocateReply is in parseReply().
  switch (header.type) {
    case giop::kLocateReply:
      return parseLocateReplyBody(data, size, header.littleEndian, requestId);
    case giop::kCloseConnection:
      return {LocateVerdict::kCloseConnection, {}};
    case giop::kMessageError:
      return {LocateVerdict::kMessageError, {}};
    default:
      return malformed(ReplyVerdict::kUnexpectedType);
  }
}

}  // namespace oxilbus
