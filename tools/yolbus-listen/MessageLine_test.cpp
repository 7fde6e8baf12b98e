/*
 * Pins the exact text of the listener's output lines and the decoding of the invocation record.
 * Plain lines are compared byte for byte, while message lines in JSON are parsed again and
 * compared by value, so their key order is not tested there. sampleRecord supplies the record for
 * the cases that expect one.
 */
#include "MessageLine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

yolbuslisten::Record sampleRecord() {
  yolbuslisten::Record r;
  r.params = {1, 0, 66, 1, 0, 5};
  r.param7 = 0;
  return r;
}

TEST(MessageLineTest, PlainLinesEscapeEverythingButPrintableAscii) {
  struct Row {
    std::int32_t code;
    std::string text;
    const char* line;
  };
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // literal. The last row passes its length, 6, as its text starts with a NUL; its newline must
  // come out as \x0a, not \n.
  const Row rows[] = {
      {0, "hello", R"(message code=0 text="hello")"},
      {-2147483647 - 1, "", R"(message code=-2147483648 text="")"},
      {7, "a\"b\\c", R"(message code=7 text="a\"b\\c")"},
      {7, std::string("\x00\x01\n\x7f\x80\xff", 6),
       R"(message code=7 text="\x00\x01\x0a\x7f\x80\xff")"},
  };
  for (const Row& row : rows) {
    yolbuslisten::Message m;
    m.code = row.code;
    m.text = row.text;
    EXPECT_EQ(yolbuslisten::plainLine(m), row.line) << row.line;
  }
  yolbuslisten::Message withRecord;
  withRecord.code = 1;
  withRecord.text = "x";
  withRecord.record = sampleRecord();
  EXPECT_EQ(yolbuslisten::plainLine(withRecord),
            R"(message code=1 text="x" record=1,0,66,1,0,5,0)");
}

TEST(MessageLineTest, JsonTextReadsTheOctetsAsUtf8) {
  // Each octet that is not valid UTF-8 turns into U+FFFD, the bytes ef bf bd: the two octets ff fe
  // give two of them. Control characters, NUL included, must survive the JSON escapes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"h\xc3\xa9llo \xe2\x9c\x93", "h\xc3\xa9llo \xe2\x9c\x93"},
      {"h\xe9llo", "h\xef\xbf\xbdllo"},  // ISO-8859-1, not UTF-8
      {std::string("\x00\x01\n", 3), std::string("\x00\x01\n", 3)},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [octets, text] : cases) {
    yolbuslisten::Message m;
    m.code = -1;
    m.text = octets;
    m.record = sampleRecord();
    const nlohmann::json line = nlohmann::json::parse(yolbuslisten::jsonLine(m));
    EXPECT_EQ(line["event"], "message") << octets;
    EXPECT_EQ(line["code"], -1) << octets;
    EXPECT_EQ(line["record"], nlohmann::json::parse("[1,0,66,1,0,5,0]")) << octets;
    EXPECT_EQ(line["text"], text) << octets;
  }
  // A default message has no record, and the key must then be absent, not null or an empty array.
  yolbuslisten::Message bare;
  EXPECT_FALSE(nlohmann::json::parse(yolbuslisten::jsonLine(bare)).contains("record"));
}

TEST(MessageLineTest, DecodesTheInvokeContextInEitherByteOrder) {
  // Both arrays hold the same record in 29 bytes: the byte order flag, three bytes of padding, six
  // 32-bit numbers and a single last octet. The second number is -2, stored as fe ff ff ff here
  // and as ff ff ff fe in the big-endian array, which checks the sign as well as the order.
  const std::vector<std::uint8_t> little = {1,    0,    0,  0, 1, 0, 0, 0, 0xfe, 0xff,
                                            0xff, 0xff, 66, 0, 0, 0, 1, 0, 0,    0,
                                            0,    0,    0,  0, 5, 0, 0, 0, 9};
  const std::vector<std::uint8_t> big = {0,  0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0,
                                         66, 0, 0, 0, 1, 0, 0, 0, 0,    0,    0,    0,    5, 9};
  for (const auto& bytes : {little, big}) {
    const auto record = yolbuslisten::decodeInvokeContext(bytes.data(), bytes.size());
    ASSERT_TRUE(record.has_value()) << int{bytes[0]};
    EXPECT_EQ(record->params, (std::array<std::int32_t, 6>{1, -2, 66, 1, 0, 5})) << int{bytes[0]};
    EXPECT_EQ(record->param7, 9);
  }
  // One byte short is refused outright; no partly filled record comes back.
  EXPECT_FALSE(yolbuslisten::decodeInvokeContext(little.data(), little.size() - 1).has_value());
  std::vector<std::uint8_t> badOrder = little;
  // Only 0 and 1 name a byte order, so 2 must be refused although the size is right.
  badOrder[0] = 2;
  EXPECT_FALSE(yolbuslisten::decodeInvokeContext(badOrder.data(), badOrder.size()).has_value());
}

TEST(MessageLineTest, ReadyLines) {
  EXPECT_EQ(yolbuslisten::readyLine("corbaloc::127.0.0.1:2809/YolBus", false),
            "ready corbaloc::127.0.0.1:2809/YolBus");
  // Compared as text and not parsed, so this also fixes the key order and the spacing.
  EXPECT_EQ(yolbuslisten::readyLine("corbaloc::127.0.0.1:2809/YolBus", true),
            R"({"event":"ready","endpoint":"corbaloc::127.0.0.1:2809/YolBus"})");
}

TEST(MessageLineTest, UnknownObjectLinesNameTheKeyOnOneLine) {
  // The second key holds a newline, an escape character, a NUL and a quote, and its length, 11, is
  // given because of the NUL. The third row has an empty operation and expects the LocateRequest
  // wording.
  const struct {
    std::string key;
    std::string operation;
    const char* line;
  } rows[] = {
      {"WrongKey", "op83031",
       R"(yolbus-listen: no object with key "WrongKey" here (op83031 from giop:tcp:127.0.0.1:5))"},
      {std::string("a\nb\x1b]0;t\x07\0\"", 11), "op\r1",
       R"(yolbus-listen: no object with key "a\x0ab\x1b]0;t\x07\x00\"" here (op\x0d1 from giop:tcp:127.0.0.1:5))"},
      {"YolBus2", "",
       R"(yolbus-listen: no object with key "YolBus2" here (a LocateRequest from giop:tcp:127.0.0.1:5))"},
  };
  for (const auto& row : rows) {
    const std::string line =
        yolbuslisten::unknownObjectLine(row.key, row.operation, "giop:tcp:127.0.0.1:5");
    EXPECT_EQ(line, row.line) << row.line;
    // No byte below 0x20 may remain, so a key or operation sent by a client cannot break the line
    // in two or send control codes to a terminal.
    for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << row.line;
  }
}

}  // namespace
