/*
 * Checks that In_Argument_T marshals the variable it refers to as it stands at marshal time, in
 * plain CDR, and reports the stream's state. The value tests change the variable after building
 * the argument, marshal into a fresh stream and read it back with ACE_InputCDR until nothing is
 * left. The failure tests put a refusing strategy or a scripted char translator into the stream,
 * both of which are passed by address and so declared before it.
 */
#include "bus/InArgument.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

class Refuse : public TAO_Fragmentation_Strategy {
 public:
  bool fragment(TAO_OutputCDR&, ACE_CDR::ULong alignment, ACE_CDR::ULong size) override {
    asked.emplace_back(alignment, size);
    return false;
  }
  std::vector<std::pair<ACE_CDR::ULong, ACE_CDR::ULong>> asked;
};

// A char translator whose write_string answers `answer` and leaves the
// stream's good bit at `goodBit`, to tell which of the two marshal reports.
class ScriptedTranslator : public ACE_Char_Codeset_Translator {
 public:
  ScriptedTranslator(bool answer, bool goodBit) : answer_(answer), goodBit_(goodBit) {}
  ACE_CDR::Boolean read_char(ACE_InputCDR&, ACE_CDR::Char&) override { return false; }
  ACE_CDR::Boolean read_string(ACE_InputCDR&, ACE_CDR::Char*&) override { return false; }
  ACE_CDR::Boolean read_string(ACE_InputCDR&, std::string&) override { return false; }
  ACE_CDR::Boolean read_char_array(ACE_InputCDR&, ACE_CDR::Char*, ACE_CDR::ULong) override {
    return false;
  }
  ACE_CDR::Boolean write_char(ACE_OutputCDR&, ACE_CDR::Char) override { return false; }
  // Puts nothing into the stream. It only sets the good bit, through the translator base's helper,
  // and returns an answer chosen independently of it.
  ACE_CDR::Boolean write_string(ACE_OutputCDR& out, ACE_CDR::ULong, const ACE_CDR::Char*) override {
    ++writes;
    good_bit(out, goodBit_);
    return answer_;
  }
  ACE_CDR::Boolean write_char_array(ACE_OutputCDR&, const ACE_CDR::Char*, ACE_CDR::ULong) override {
    return false;
  }
  ACE_CDR::ULong ncs() override { return 0x00010001; }
  ACE_CDR::ULong tcs() override { return 0x00010001; }
  int writes = 0;

 private:
  bool answer_;
  bool goodBit_;
};

TEST(InArgumentTest, IntWritesExactlyOneCdrLongOfTheVariablesCurrentValue) {
  for (int value : {0, 1, -1, INT_MIN, INT_MAX, 83031}) {
    // XOR with a non-zero constant changes any int, so the argument is always built over a value
    // different from the one expected later. Capturing at construction would fail every row.
    int variable = value ^ 0x5a5a5a5a;
    OxilCdr::In_Argument_T<int> argument(variable);
    variable = value;  // read at marshal time, not at construction
    TAO_OutputCDR cdr;
    ASSERT_TRUE(argument.marshal(cdr)) << value;
    EXPECT_EQ(cdr.total_length(), 4u) << value;
    ACE_InputCDR in(cdr);
    ACE_CDR::Long read = 0;
    ASSERT_TRUE(in.read_long(read)) << value;
    EXPECT_EQ(read, value);
    EXPECT_EQ(in.length(), 0u) << value;
  }
}

TEST(InArgumentTest, TextWritesExactlyOneCdrStringOfThePointersCurrentText) {
  // The cases cover the empty text, bytes above 0x7f that a signed char holds as negative, and a
  // length beyond 16 bits. The last one takes 4 + 70000 + 1 = 70005 octets.
  const std::string cases[] = {"", "hello", "\x01\x7f\x80\xfe\xff", std::string(70000, 'q')};
  for (const std::string& text : cases) {
    const char* pointer = "replaced before marshal";
    OxilCdr::In_Argument_T<const char*> argument(pointer);
    pointer = text.c_str();  // the argument refers to the pointer itself
    TAO_OutputCDR cdr;
    ASSERT_TRUE(argument.marshal(cdr)) << text.size();
    EXPECT_EQ(cdr.total_length(), 4 + text.size() + 1) << text.size();
    ACE_InputCDR in(cdr);
    std::string read;
    ASSERT_TRUE(in.read_string(read)) << text.size();
    EXPECT_EQ(read, text);
    EXPECT_EQ(in.length(), 0u) << text.size();
  }
}

TEST(InArgumentTest, ARefusedFragmentationStepWritesNothing) {
  int code = 7;
  const char* text = "seven";
  OxilCdr::In_Argument_T<int> codeArgument(code);
  OxilCdr::In_Argument_T<const char*> textArgument(text);
  Refuse refuse;
  TAO_OutputCDR cdr;
  cdr.write_octet(1);  // a long would now need padding: none may appear either
  cdr.fragmentation_strategy(&refuse);
  EXPECT_FALSE(codeArgument.marshal(cdr));
  EXPECT_FALSE(textArgument.marshal(cdr));
  EXPECT_EQ(cdr.total_length(), 1u);
  // Each argument asked exactly once, the code as {4, 4} and the text as {1, 1}. With the length
  // still 1 after both, neither padding nor a string length slipped in before the question.
  const std::vector<std::pair<ACE_CDR::ULong, ACE_CDR::ULong>> expected{{4, 4}, {1, 1}};
  EXPECT_EQ(refuse.asked, expected);
}

TEST(InArgumentTest, TheResultIsTheStreamsGoodBitNotTheWritesAnswer) {
  const char* text = "x";
  OxilCdr::In_Argument_T<const char*> argument(text);
  struct Row {
    bool writeAnswer;
    bool goodBit;
  };
  // The two flags differ in each row, so the result can agree with only one of them. Rows where
  // both were equal would pass whichever one marshal returned.
  for (const Row row : {Row{true, false}, Row{false, true}}) {
    ScriptedTranslator translator(row.writeAnswer, row.goodBit);
    TAO_OutputCDR cdr;
    cdr.char_translator(&translator);
    EXPECT_EQ(argument.marshal(cdr), row.goodBit) << "write answered " << row.writeAnswer;
    // One write shows that the translator really handled the string. Without it, the row expecting
    // true could pass on a stream whose good bit was never touched.
    EXPECT_EQ(translator.writes, 1);
  }
}

TEST(InArgumentTest, HoldsOnlyTheReference) {
  // A reference member takes the room of a pointer, so the argument is its base plus one pointer.
  // Adding another field to the template makes these sums fail.
  EXPECT_EQ(sizeof(OxilCdr::In_Argument_T<int>), sizeof(OxilCdr::Argument) + sizeof(int*));
  EXPECT_EQ(sizeof(OxilCdr::In_Argument_T<const char*>),
            sizeof(OxilCdr::Argument) + sizeof(const char**));
}

}  // namespace
