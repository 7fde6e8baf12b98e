/*
 * Names the header offsets, flag bits and enumerated values of GIOP 1.2 messages, as they stand on
 * the wire. The numbers are fixed by the protocol and must not be renumbered.
 */
#ifndef OXIL_BUS_GIOP_H_
#define OXIL_BUS_GIOP_H_

#include <cstddef>
#include <cstdint>

// The parts of GIOP 1.2 the bus speaks.
namespace oxilbus::giop {

constexpr std::size_t kHeaderSize = 12;  // magic, version, flags, type, size
constexpr std::uint8_t kMajor = 1;
constexpr std::uint8_t kMinor = 2;
constexpr std::uint8_t kFlagLittleEndian = 0x01;
constexpr std::uint8_t kFlagMoreFragments = 0x02;
constexpr std::size_t kSizeOffset = 8;
constexpr std::size_t kRequestIdOffset = 12;  // first field after the header

// Unscoped, so that a raw octet from a header can be switched on without a cast.
enum MessageType : std::uint8_t {
  kRequest = 0,
  kReply = 1,
  kCancelRequest = 2,
  kLocateRequest = 3,
  kLocateReply = 4,
  kCloseConnection = 5,
  kMessageError = 6,
  kFragment = 7,
};

enum ReplyStatus : std::uint32_t {
  kNoException = 0,
  kUserException = 1,
  kSystemException = 2,
  kLocationForward = 3,
  kLocationForwardPerm = 4,
  kNeedsAddressingMode = 5,
};

// Not interchangeable with ReplyStatus: 2 is a system exception there but a forward here.
enum LocateStatus : std::uint32_t {
  kUnknownObject = 0,
  kObjectHere = 1,
  kObjectForward = 2,
  kObjectForwardPerm = 3,
  kLocSystemException = 4,
  kLocNeedsAddressingMode = 5,
};

constexpr std::uint8_t kResponseExpected = 0x03;  // SYNC_WITH_TARGET
constexpr std::int16_t kKeyAddr = 0;

}  // namespace oxilbus::giop

#endif  // OXIL_BUS_GIOP_H_
