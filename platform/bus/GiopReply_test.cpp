/*
 * Hand-built GIOP messages are fed to the reply and locate-reply parsers, and the verdict each one
 * gets is compared with the expected one. Message writes the octets in a chosen byte order, and
 * the helpers reply, exceptionReply and locateReply build the usual openings on top of it. The
 * crafted cases run in both byte orders, since a peer answers in its own, and their names carry
 * the order so that a failure tells which run it came from. Size fields are normally computed from
 * the content; cases about a wrong size override just that field.
 */
#include "GiopReply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using oxilbus::ReplyVerdict;

// Four different octets, so an id read in the wrong byte order becomes 0x04030201 and cannot match
// by accident.
constexpr std::uint32_t kId = 0x01020304;

// Writes GIOP by hand, in either byte order, aligned from the message start.
class Message {
 public:
  // Starts with the 12-octet header. Bit 0 of the flags octet gives the byte order and extraFlags
  // is ORed into the same octet. The size stays 0 here because withSize() replaces it when the
  // message is finished.
  Message(bool little, std::uint8_t type, std::uint8_t minor = 2, std::uint8_t extraFlags = 0)
      : little_(little) {
    bytes_ = {
        'G',  'I', 'O', 'P', 1, minor, static_cast<std::uint8_t>((little ? 1 : 0) | extraFlags),
        type, 0,   0,   0,   0};
  }
  // Pads to a multiple of 4 first, as CDR requires. The shifts pick the octet order: 0x01020304
  // goes out as 04 03 02 01 when little_ is set (shifts 0, 8, 16, 24) and as 01 02 03 04
  // otherwise.
  Message& ulong(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) {
      const int shift = little_ ? 8 * i : 8 * (3 - i);
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
  }
  // Raw octets with no length and no padding, so a case can write a length that disagrees with
  // what follows it.
  Message& octets(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // A CDR string's length counts its terminating NUL: "IDL" is written as length 4, then 3 letters
  // and a 0.
  Message& string(const std::string& s) {
    ulong(static_cast<std::uint32_t>(s.size() + 1));
    octets(s);
    bytes_.push_back(0);
    return *this;
  }
  // Counts from the first header octet, because bytes_ includes the header. A locate reply header
  // ends at 20, so align(8) adds 4 zeros there; a reply() ends at 24 and gets none.
  Message& align(std::size_t a) {
    while (bytes_.size() % a != 0) bytes_.push_back(0);
    return *this;
  }
  // The header's size field: what follows the header, unless told otherwise.
  std::vector<std::uint8_t> done() const { return withSize(bytes_.size() - 12); }
  // Keeps octets 0 to 7, writes the given size in the message's own byte order, then appends
  // everything from octet 12 on. The content is not cut or extended to match, which is how the
  // truncated, trailing and oversized cases are made.
  std::vector<std::uint8_t> withSize(std::uint64_t size) const {
    std::vector<std::uint8_t> out(bytes_.begin(), bytes_.begin() + 8);
    for (int i = 0; i < 4; ++i) {
      const int shift = little_ ? 8 * i : 8 * (3 - i);
      out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    out.insert(out.end(), bytes_.begin() + 12, bytes_.end());
    return out;
  }

 private:
  bool little_;
  std::vector<std::uint8_t> bytes_;
};

// A reply header: request id, status, no service context.
Message reply(bool little, std::uint32_t id, std::uint32_t status) {
  // The result is 24 octets long, so its true size field is 12. The cases that declare 13 or 11
  // are one octet off on either side of that.
  Message m(little, 1);
  m.ulong(id).ulong(status).ulong(0);
  return m;
}

std::vector<std::uint8_t> exceptionReply(bool little, std::uint32_t status, const std::string& id) {
  // The exception body starts on an 8-octet boundary, as GIOP 1.2 requires. After the id come the
  // two ulongs of a system exception, minor code and completion status; the user exception case
  // reuses the same shape, and its verdict rests on the status.
  return reply(little, kId, status).align(8).string(id).ulong(0x4f4d0001).ulong(1).done();
}

const char kBadOperation[] = "IDL:omg.org/CORBA/BAD_OPERATION:1.0";

// One message with its expected outcome. exceptionId stays empty unless the verdict is an
// exception, and the test compares it in both situations.
struct Case {
  std::string name;
  std::vector<std::uint8_t> bytes;
  ReplyVerdict verdict;
  std::string exceptionId;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (bool little : {true, false}) {
    const std::string order = little ? " (little endian)" : " (big endian)";
    // Appends the byte order to the name. The exception id defaults to empty, so a case that
    // leaves it out also demands that the parser reports none.
    auto add = [&](std::string name, std::vector<std::uint8_t> bytes, ReplyVerdict verdict,
                   std::string exceptionId = {}) {
      all.push_back({name + order, std::move(bytes), verdict, std::move(exceptionId)});
    };
    add("no exception", reply(little, kId, 0).done(), ReplyVerdict::kNoException);
    add("no exception, with a body", reply(little, kId, 0).align(8).ulong(7).done(),
        ReplyVerdict::kNoException);
    // The first context holds 3 octets and ends at offset 35, so the next context id is padded to
    // 36. A parser that skips the data without realigning would read the second context from the
    // wrong place.
    add("service contexts of odd length",
        Message(little, 1)
            .ulong(kId)
            .ulong(0)
            .ulong(2)
            .ulong(9)
            .ulong(3)
            .octets("abc")
            .ulong(10)
            .ulong(0)
            .done(),
        ReplyVerdict::kNoException);
    add("wrong request id", reply(little, kId + 1, 0).done(), ReplyVerdict::kWrongRequestId);
    add("system exception", exceptionReply(little, 2, kBadOperation),
        ReplyVerdict::kSystemException, kBadOperation);
    add("user exception", exceptionReply(little, 1, "IDL:Yol/Refused:1.0"),
        ReplyVerdict::kUserException, "IDL:Yol/Refused:1.0");
    add("location forward", reply(little, kId, 3).done(), ReplyVerdict::kLocationForward);
    add("permanent forward", reply(little, kId, 4).done(), ReplyVerdict::kLocationForward);
    add("needs addressing mode", reply(little, kId, 5).done(), ReplyVerdict::kNeedsAddressingMode);
    add("unknown status", reply(little, kId, 6).done(), ReplyVerdict::kBadReplyStatus);
    add("close connection", Message(little, 5).done(), ReplyVerdict::kCloseConnection);
    add("message error", Message(little, 6).done(), ReplyVerdict::kMessageError);
    add("a request", Message(little, 0).ulong(kId).done(), ReplyVerdict::kUnexpectedType);
    add("a fragment", Message(little, 7).ulong(kId).done(), ReplyVerdict::kUnexpectedType);
    add("locate reply", Message(little, 4).ulong(kId).ulong(1).done(),
        ReplyVerdict::kUnexpectedType);
    // GIOP 1.0 puts the service contexts ahead of the request id, so the fields are written in
    // that order. The version has to be refused before the body is read by the 1.2 layout.
    add("GIOP 1.0", Message(little, 1, 0).ulong(0).ulong(kId).ulong(0).done(),
        ReplyVerdict::kBadVersion);
    add("GIOP 1.3", Message(little, 1, 3).ulong(kId).ulong(0).ulong(0).done(),
        ReplyVerdict::kBadVersion);
    // Flag bit 1 announces further fragments. The message is otherwise a complete reply, so the
    // flag alone must decide the verdict.
    add("more fragments follow", Message(little, 1, 2, 0x02).ulong(kId).ulong(0).ulong(0).done(),
        ReplyVerdict::kFragmented);
    // Only 12 octets follow the header, yet the verdict must be oversized and not truncated: the
    // declared size is judged before it is compared with what arrived.
    add("declared over the limit", reply(little, kId, 0).withSize(oxilbus::kMaxReplyBodySize + 1),
        ReplyVerdict::kOversized);
    // Adding the 12 header octets to this size overflows 32 bits, giving 11, so a sum in that
    // width would look small.
    add("declared 4 GiB", reply(little, kId, 0).withSize(0xffffffffu), ReplyVerdict::kOversized);
    add("declared more than sent", reply(little, kId, 0).withSize(13), ReplyVerdict::kTruncated);
    add("declared less than sent", reply(little, kId, 0).withSize(11),
        ReplyVerdict::kTrailingOctets);
    add("body too short for the reply header", Message(little, 1).ulong(kId).done(),
        ReplyVerdict::kBadReplyHeader);
    // The count promises contexts but the body ends right after it, so walking them must stop at
    // the first one.
    add("service context count beyond the body",
        Message(little, 1).ulong(kId).ulong(0).ulong(0xffffffffu).done(),
        ReplyVerdict::kBadReplyHeader);
    // The context data would start at offset 32, and 32 + 0xfffffff0 wraps to 16 in 32 bits. A
    // bounds check on such a sum would pass, so the length has to be compared with the octets
    // left.
    add("service context length beyond the body",
        Message(little, 1).ulong(kId).ulong(0).ulong(1).ulong(9).ulong(0xfffffff0u).done(),
        ReplyVerdict::kBadReplyHeader);
    add("exception without a body", reply(little, kId, 2).done(), ReplyVerdict::kBadExceptionBody);
    add("exception id longer than the body",
        reply(little, kId, 2).align(8).ulong(1000).octets("IDL").done(),
        ReplyVerdict::kBadExceptionBody);
    // The length fits the body, but the last octet it covers is 'L' and not a NUL.
    add("exception id without its NUL",
        reply(little, kId, 2).align(8).ulong(3).octets("IDL").done(),
        ReplyVerdict::kBadExceptionBody);
    // Even an empty CDR string has length 1 for its NUL, so 0 is malformed.
    add("exception id of length 0", reply(little, kId, 2).align(8).ulong(0).done(),
        ReplyVerdict::kBadExceptionBody);
  }
  // These are written out octet by octet and do not need both byte orders: the magic is wrong, or
  // the header is incomplete, before any multi-octet field matters.
  all.push_back(
      {"bad magic", {'G', 'I', 'O', 'Q', 1, 2, 1, 1, 0, 0, 0, 0}, ReplyVerdict::kBadMagic, {}});
  all.push_back({"empty", {}, ReplyVerdict::kTruncated, {}});
  all.push_back({"shorter than a header",
                 {'G', 'I', 'O', 'P', 1, 2, 1, 1, 0, 0, 0},
                 ReplyVerdict::kTruncated,
                 {}});
  return all;
}

TEST(GiopReplyTest, JudgesEachCraftedMessage) {
  for (const Case& c : cases()) {
    // An exact-size heap copy, so that a read past the end is caught.
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    const oxilbus::ReplyCheck check = oxilbus::parseReply(bytes.data(), bytes.size(), kId);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    EXPECT_EQ(check.exceptionId, c.exceptionId) << c.name;
  }
}

// The whole message declares 60 octets after its header and is 72 long, so each cut from 0 to 71
// octets leaves either a partial header or less than the declared size. None may be reported as an
// exception from the part that did arrive.
TEST(GiopReplyTest, EveryPrefixOfAReplyIsTruncated) {
  for (bool little : {true, false}) {
    const std::vector<std::uint8_t> whole = exceptionReply(little, 2, kBadOperation);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + n);
      EXPECT_EQ(oxilbus::parseReply(prefix.data(), prefix.size(), kId).verdict,
                ReplyVerdict::kTruncated)
          << "prefix of " << n << " octets, little endian " << little;
    }
  }
}

TEST(GiopReplyTest, BodySizeComesOnlyFromAnAcceptableHeader) {
  // The size octets are 00 00 01 02. Read in the wrong order they would give 0x02010000, so the
  // test shows that the flags octet decides. The length passed is 12 although more octets follow,
  // since the header alone must suffice.
  const std::vector<std::uint8_t> big = reply(false, kId, 0).withSize(0x0102);
  ASSERT_EQ(oxilbus::replyBodySize(big.data(), 12), std::optional<std::uint32_t>(0x0102));
  // The limit itself is still accepted, and one more octet below is refused.
  const std::vector<std::uint8_t> little = reply(true, kId, 0).withSize(oxilbus::kMaxReplyBodySize);
  EXPECT_EQ(oxilbus::replyBodySize(little.data(), 12),
            std::optional<std::uint32_t>(oxilbus::kMaxReplyBodySize));
  const std::vector<std::uint8_t> over =
      reply(true, kId, 0).withSize(oxilbus::kMaxReplyBodySize + 1);
  EXPECT_FALSE(oxilbus::replyBodySize(over.data(), 12).has_value());
  const std::vector<std::uint8_t> old = Message(true, 1, 1).withSize(0);
  EXPECT_FALSE(oxilbus::replyBodySize(old.data(), 12).has_value());
  // One octet short of a header yields no size, even though the size field at offsets 8 to 11 is
  // partly there.
  EXPECT_FALSE(oxilbus::replyBodySize(big.data(), 11).has_value());
}

}  // namespace

namespace {

using oxilbus::LocateVerdict;

struct LocateCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  LocateVerdict verdict;
  std::string exceptionId;
  // Explains a kMalformed verdict in the reply parser's terms. It stays kNoException for the other
  // verdicts, and the test checks that too.
  ReplyVerdict malformed = ReplyVerdict::kNoException;
};

// Type 4 with only an id and a status: unlike a reply there are no service contexts, so the header
// ends at 20 and a body needs 4 octets of padding.
Message locateReply(bool little, std::uint32_t id, std::uint32_t status) {
  Message m(little, 4);
  m.ulong(id).ulong(status);
  return m;
}

TEST(GiopReplyTest, JudgesEachCraftedLocateReply) {
  const char kNotExist[] = "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0";
  std::vector<LocateCase> cases;
  for (bool little : {true, false}) {
    const std::string order = little ? " (little endian)" : " (big endian)";
    auto add = [&](std::string name, std::vector<std::uint8_t> bytes, LocateVerdict verdict,
                   std::string exceptionId = {},
                   ReplyVerdict malformed = ReplyVerdict::kNoException) {
      cases.push_back({name + order, std::move(bytes), verdict, std::move(exceptionId), malformed});
    };
    add("unknown object", locateReply(little, kId, 0).done(), LocateVerdict::kUnknownObject);
    add("object here", locateReply(little, kId, 1).done(), LocateVerdict::kObjectHere);
    add("forward", locateReply(little, kId, 2).align(8).string("IDL:YolBus:1.0").ulong(0).done(),
        LocateVerdict::kForward);
    // Carries no new address at all, so a forward is recognised by its status without reading the
    // body.
    add("permanent forward", locateReply(little, kId, 3).done(), LocateVerdict::kForward);
    add("system exception",
        locateReply(little, kId, 4).align(8).string(kNotExist).ulong(0).ulong(1).done(),
        LocateVerdict::kSystemException, kNotExist);
    add("needs addressing mode", locateReply(little, kId, 5).align(8).ulong(1).done(),
        LocateVerdict::kNeedsAddressingMode);
    add("close connection", Message(little, 5).done(), LocateVerdict::kCloseConnection);
    add("message error", Message(little, 6).done(), LocateVerdict::kMessageError);
    add("unknown status", locateReply(little, kId, 6).done(), LocateVerdict::kMalformed, {},
        ReplyVerdict::kBadReplyStatus);
    add("to another probe", locateReply(little, kId + 1, 1).done(), LocateVerdict::kMalformed, {},
        ReplyVerdict::kWrongRequestId);
    add("a plain reply", reply(little, kId, 0).done(), LocateVerdict::kMalformed, {},
        ReplyVerdict::kUnexpectedType);
    add("without its status", Message(little, 4).ulong(kId).done(), LocateVerdict::kMalformed, {},
        ReplyVerdict::kBadReplyHeader);
    // Status 4 promises an exception id, but the message ends at the status.
    add("system exception without its id", locateReply(little, kId, 4).done(),
        LocateVerdict::kMalformed, {}, ReplyVerdict::kBadExceptionBody);
    // The true size is 8, for the id and the status, so 9 claims one octet that never came.
    add("declared more than sent", locateReply(little, kId, 1).withSize(9),
        LocateVerdict::kMalformed, {}, ReplyVerdict::kTruncated);
    add("GIOP 1.0", Message(little, 4, 0).ulong(kId).ulong(1).done(), LocateVerdict::kMalformed, {},
        ReplyVerdict::kBadVersion);
  }
  for (const LocateCase& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    const oxilbus::LocateCheck check = oxilbus::parseLocateReply(bytes.data(), bytes.size(), kId);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    EXPECT_EQ(check.exceptionId, c.exceptionId) << c.name;
    EXPECT_EQ(check.malformed, c.malformed) << c.name;
  }
  // Every prefix of a good one is truncated, never read past.
  const std::vector<std::uint8_t> whole = locateReply(true, kId, 1).done();
  // The message is 20 octets long. Cuts below 12 break the header and later ones fall short of the
  // declared 8, and both must end as kMalformed.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + n);
    EXPECT_EQ(oxilbus::parseLocateReply(prefix.data(), prefix.size(), kId).verdict,
              LocateVerdict::kMalformed)
        << n;
  }
}

}  // namespace
