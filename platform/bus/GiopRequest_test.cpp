/*
 * Builds requests with small test arguments and reads them back field by field, to pin down the
 * exact octet layout. Reader follows CDR alignment on its own, so a wrong pad in the builder
 * shifts what it reads and fails the comparison. Other tests cover a body that outgrows the
 * stream's first buffer, a request without arguments, arguments that fail, and the layout of a
 * locate request.
 */
#include "GiopRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/InvokeContext.h"
#include "tao/CDR.h"

namespace {

// Arguments that write one value each and note that they ran.
class LongArg : public OxilCdr::Argument {
 public:
  // `order` is shared by the arguments of one test and must outlive them; each marshal() appends
  // its tag, so the vector shows which ones ran and in what order.
  LongArg(ACE_CDR::Long v, std::vector<int>* order, int tag) : v_(v), order_(order), tag_(tag) {}
  bool marshal(TAO_OutputCDR& cdr) override {
    order_->push_back(tag_);
    return cdr << v_;
  }

 private:
  ACE_CDR::Long v_;
  std::vector<int>* order_;
  int tag_;
};

class StringArg : public OxilCdr::Argument {
 public:
  explicit StringArg(std::string v) : v_(std::move(v)) {}
  // Passes a C string, so the text would end at an embedded NUL.
  bool marshal(TAO_OutputCDR& cdr) override { return cdr << v_.c_str(); }

 private:
  std::string v_;
};

class FailingArg : public OxilCdr::Argument {
 public:
  bool marshal(TAO_OutputCDR&) override { return false; }
};

// Reads native-order CDR from a message, aligned from its first octet.
class Reader {
 public:
  // Keeps a reference, so the message must outlive the reader.
  explicit Reader(const std::vector<std::uint8_t>& m) : m_(m) {}
  std::size_t pos() const { return pos_; }
  // Rounds up to the next multiple of `a`: position 89 with 8 gives 96 / 8 * 8 = 96, and 96 stays
  // 96.
  void align(std::size_t a) { pos_ = (pos_ + a - 1) / a * a; }
  std::uint8_t octet() { return m_.at(pos_++); }
  std::uint32_t ulong() {
    align(4);
    std::uint32_t v = 0;
    EXPECT_LE(pos_ + 4, m_.size());
    // A short message is recorded as a failed expectation and read as 0, so the test can go on and
    // report later fields too.
    if (pos_ + 4 <= m_.size()) std::memcpy(&v, m_.data() + pos_, 4);
    pos_ += 4;
    return v;
  }
  std::int16_t shortValue() {
    align(2);
    std::int16_t v = 0;
    std::memcpy(&v, m_.data() + pos_, 2);
    pos_ += 2;
    return v;
  }
  std::string octets(std::size_t n) {
    EXPECT_LE(pos_ + n, m_.size());
    std::string s(reinterpret_cast<const char*>(m_.data()) + pos_, std::min(n, m_.size() - pos_));
    pos_ += n;
    return s;
  }
  std::string string() {
    // The length includes the NUL, which is checked and then dropped from the result.
    const std::uint32_t n = ulong();
    std::string s = octets(n);
    EXPECT_EQ(s.back(), '\0');
    s.pop_back();
    return s;
  }

 private:
  const std::vector<std::uint8_t>& m_;
  std::size_t pos_ = 0;
};

YolInvokeParam sampleParam() {
  // Six different values, so that swapped fields show. The negative number and the largest
  // positive one check that all 32 bits survive, and 0xab has its top bit set.
  YolInvokeParam p;
  p.param1 = 1;
  p.param2 = -2;
  p.param3 = 66;
  p.param4 = 0x7fffffff;
  p.param5 = 5;
  p.param6 = 6;
  p.param7 = 0xab;
  return p;
}

TEST(GiopRequestTest, LaysOutHeaderContextAndAlignedBody) {
  std::vector<int> order;
  LongArg code(-7, &order, 1);
  // The octet 0xe9 alone is not valid UTF-8, so the text must pass through without conversion.
  StringArg text("h\xe9llo");
  std::list<OxilCdr::Argument*> args{&code, &text};
  auto message = oxilbus::buildRequest("YolBus", "op83031", sampleParam(), args);
  ASSERT_TRUE(message.has_value());
  oxilbus::setRequestId(*message, 0xdeadbeef);
  const std::vector<std::uint8_t>& m = *message;

  Reader r(m);
  EXPECT_EQ(r.octets(4), "GIOP");
  EXPECT_EQ(r.octet(), 1);
  EXPECT_EQ(r.octet(), 2);
  EXPECT_EQ(r.octet(), ACE_CDR_BYTE_ORDER ? 1 : 0);
  EXPECT_EQ(r.octet(), 0);  // Request
  EXPECT_EQ(r.ulong(), m.size() - 12);
  EXPECT_EQ(r.ulong(), 0xdeadbeefu);
  EXPECT_EQ(r.octet(), 3);  // response expected
  // Built with an explicit count, because a literal of NULs would compare as an empty string.
  EXPECT_EQ(r.octets(3), std::string(3, '\0'));
  EXPECT_EQ(r.shortValue(), 0);  // addressed by object key
  const std::uint32_t keyLength = r.ulong();
  EXPECT_EQ(r.octets(keyLength), "YolBus");
  EXPECT_EQ(r.string(), "op83031");

  EXPECT_EQ(r.ulong(), 1u);  // one service context
  EXPECT_EQ(r.ulong(), oxilbus::invokecontext::kId);
  // Stops the test on a wrong size, since the lines below index up to octet 28 of the context.
  ASSERT_EQ(r.ulong(), oxilbus::invokecontext::kSize);
  const std::string context = r.octets(oxilbus::invokecontext::kSize);
  EXPECT_EQ(context[0], ACE_CDR_BYTE_ORDER ? 1 : 0);
  std::int32_t fields[6];
  std::memcpy(fields, context.data() + 4, sizeof fields);
  EXPECT_EQ(fields[0], 1);
  EXPECT_EQ(fields[1], -2);
  EXPECT_EQ(fields[2], 66);
  EXPECT_EQ(fields[3], 0x7fffffff);
  EXPECT_EQ(fields[4], 5);
  EXPECT_EQ(fields[5], 6);
  // Plain char may be signed, in which case 0xab would compare as a negative number without the
  // cast.
  EXPECT_EQ(static_cast<std::uint8_t>(context[28]), 0xab);

  // The context ends at 89, so the body begins at 96. The long, the string's length and its 6
  // octets then end the message at 110.
  r.align(8);
  EXPECT_EQ(static_cast<std::int32_t>(r.ulong()), -7);
  EXPECT_EQ(r.string(), "h\xe9llo");
  EXPECT_EQ(r.pos(), m.size());
  // Only LongArg records itself, so one tag is expected for two arguments.
  EXPECT_EQ(order, std::vector<int>{1});
}

TEST(GiopRequestTest, AlignmentHoldsPastTheStreamsFirstBuffer) {
  std::vector<int> order;
  // The body starts at 88, the long and the string's length end at 96, and 5002 octets with the
  // NUL end at 5098. The last long therefore needs 2 octets of padding, and the message is 5104
  // long.
  StringArg big(std::string(5001, 'x'));  // odd, and larger than ACE's first block
  LongArg first(1, &order, 1);
  LongArg after(0x11223344, &order, 2);
  std::list<OxilCdr::Argument*> args{&first, &big, &after};
  auto message = oxilbus::buildRequest("K", "op1", YolInvokeParam(), args);
  ASSERT_TRUE(message.has_value());
  const std::vector<std::uint8_t>& m = *message;
  // The last long sits at the end of the message, on a 4-octet boundary.
  ASSERT_EQ(m.size() % 4, 0u);
  std::uint32_t last = 0;
  std::memcpy(&last, m.data() + m.size() - 4, 4);
  EXPECT_EQ(last, 0x11223344u);
  std::uint32_t size = 0;
  std::memcpy(&size, m.data() + 8, 4);
  EXPECT_EQ(size, m.size() - 12);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(GiopRequestTest, NoArgumentsMeansNoBodyPadding) {
  std::list<OxilCdr::Argument*> none;
  auto message = oxilbus::buildRequest("K", "op1", YolInvokeParam(), none);
  ASSERT_TRUE(message.has_value());
  // header 12, id 4, flags 4, addressing 2 (+2), key 4+1 (+3), op 4+4,
  // context count 4, id 4, length 4, data 29
  EXPECT_EQ(message->size(), 12u + 4 + 4 + 2 + 2 + 5 + 3 + 8 + 4 + 4 + 4 + 29);
}

TEST(GiopRequestTest, AFailingOrNullArgumentBuildsNothing) {
  std::vector<int> order;
  LongArg before(1, &order, 1);
  FailingArg failing;
  LongArg after(2, &order, 2);
  std::list<OxilCdr::Argument*> withFailure{&before, &failing, &after};
  EXPECT_FALSE(oxilbus::buildRequest("K", "op1", YolInvokeParam(), withFailure).has_value());
  // Checked before the next build, which marshals `before` again and adds a second 1.
  EXPECT_EQ(order, std::vector<int>{1}) << "marshalling stops at the first failure";
  std::list<OxilCdr::Argument*> withNull{&before, nullptr};
  EXPECT_FALSE(oxilbus::buildRequest("K", "op1", YolInvokeParam(), withNull).has_value());
}

// header, request id, target KeyAddr (0) and 2 octets of padding, the key
// as an octet sequence; every octet of the key as it is.
TEST(GiopRequestTest, LocateRequestAddressesTheObjectByKey) {
  // The second key has a NUL inside and needs its explicit length of 6. It shows that the key is
  // copied by size and not as a C string.
  for (const std::string& key : {std::string("YolBus"), std::string("a/b\0c\xff", 6)}) {
    const std::vector<std::uint8_t> m = oxilbus::buildLocateRequest(key, 0x01020304);
    ASSERT_EQ(m.size(), 24 + key.size()) << key;
    const bool little = (m[6] & 1) != 0;
    EXPECT_EQ(little, ACE_CDR_BYTE_ORDER == 1) << key;
    EXPECT_EQ(std::string(m.begin(), m.begin() + 6), std::string("GIOP\x01\x02")) << key;
    EXPECT_EQ(m[7], 3) << "LocateRequest; " << key;
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      std::memcpy(&v, m.data() + at, 4);
      return v;
    };
    EXPECT_EQ(u32(8), m.size() - 12) << key;
    EXPECT_EQ(u32(12), 0x01020304u) << key;
    // Zero in either byte order, so the two octets can be tested without assembling a short.
    EXPECT_EQ(m[16] | m[17], 0) << "KeyAddr; " << key;
    EXPECT_EQ(u32(20), key.size()) << key;
    EXPECT_EQ(std::string(m.begin() + 24, m.end()), key);
  }
}

}  // namespace
