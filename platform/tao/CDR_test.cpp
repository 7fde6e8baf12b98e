/*
 * Pins down when a TAO_OutputCDR consults its fragmentation strategy and what its insertions leave
 * in the stream. A test hands a recording strategy to a stream, inserts values, then compares the
 * questions asked, the total length and, where insertion was allowed, what a TAO_InputCDR reads
 * back. The stream gets the strategy by address, so the strategy is declared first and outlives
 * it.
 */
#include "tao/CDR.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Records what it is asked and answers as told.
class RecordingStrategy : public TAO_Fragmentation_Strategy {
 public:
  explicit RecordingStrategy(bool allow) : allow_(allow) {}
  bool fragment(TAO_OutputCDR&, ACE_CDR::ULong alignment, ACE_CDR::ULong size) override {
    asked.emplace_back(alignment, size);
    return allow_;
  }
  std::vector<std::pair<ACE_CDR::ULong, ACE_CDR::ULong>> asked;

 private:
  bool allow_;
};

using Asked = std::vector<std::pair<ACE_CDR::ULong, ACE_CDR::ULong>>;

TEST(TaoOutputCdrTest, FragmentStreamWithoutAStrategyAllows) {
  TAO_OutputCDR cdr;
  EXPECT_TRUE(cdr.fragment_stream(4, 4));
  EXPECT_EQ(cdr.fragmentation_strategy(), nullptr);
}

TEST(TaoOutputCdrTest, RefusedInsertionsReturnFalseAndWriteNothing) {
  RecordingStrategy refuse(false);
  TAO_OutputCDR cdr;
  cdr.write_octet(7);  // an odd start, so a long would need padding
  const std::size_t before = cdr.total_length();
  cdr.fragmentation_strategy(&refuse);
  EXPECT_FALSE(cdr << ACE_CDR::Long{42});
  EXPECT_FALSE(cdr << "text");
  EXPECT_EQ(cdr.total_length(), before);
  // A long asks with alignment 4 and size 4, a string with {1, 1} whatever its length. The second
  // pair also shows that one refusal does not keep the next insertion from asking.
  EXPECT_EQ(refuse.asked, (Asked{{4, 4}, {1, 1}}));
}

TEST(TaoOutputCdrTest, AllowedInsertionsWriteCdrThatAceReadsBack) {
  RecordingStrategy allow(true);
  TAO_OutputCDR cdr;
  cdr.fragmentation_strategy(&allow);
  const std::string eightBit = "\x01\x7f\x80\xff end";
  ASSERT_TRUE(cdr.write_octet(1));
  ASSERT_TRUE(cdr << ACE_CDR::Long{-2147483647 - 1});
  ASSERT_TRUE(cdr << eightBit.c_str());
  ASSERT_TRUE(cdr << "");
  // Four values went in but three questions were recorded: write_octet does not ask, while each
  // operator<< asks once, even for the empty string.
  EXPECT_EQ(allow.asked, (Asked{{4, 4}, {1, 1}, {1, 1}}));
  // octet, 3 padding, long, string (4 + 8 + NUL), 3 padding, empty string (4 + NUL)
  EXPECT_EQ(cdr.total_length(), 1u + 3 + 4 + 4 + eightBit.size() + 1 + 3 + 4 + 1);

  TAO_InputCDR in(cdr);
  ACE_CDR::Octet octet = 0;
  ACE_CDR::Long value = 0;
  std::string text;
  // Starts non-empty, so that an empty result can only come from the read.
  std::string empty = "not read";
  ASSERT_TRUE(in.read_octet(octet));
  ASSERT_TRUE(in.read_long(value));
  ASSERT_TRUE(in.read_string(text));
  ASSERT_TRUE(in.read_string(empty));
  EXPECT_EQ(value, -2147483647 - 1);
  EXPECT_EQ(text, eightBit);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(in.length(), 0u);
}

}  // namespace
