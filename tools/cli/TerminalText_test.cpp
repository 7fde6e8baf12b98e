#include "cli/TerminalText.h"

#include <gtest/gtest.h>

namespace toolcli {
namespace {

TEST(TerminalTextTest, EscapesWhatCouldForgeALineOrCommandTheTerminal) {
  const struct {
    std::string text;
    std::string quoted;  // kAsciiQuoted
    std::string utf8;    // kUtf8
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a\nb", "a\\x0ab", "a\\x0ab"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {"back\\slash \"q\"", "back\\\\slash \\\"q\\\"", "back\\\\slash \"q\""},
      {"h\xc3\xa9llo \xe2\x9c\x93", "h\\xc3\\xa9llo \\xe2\\x9c\\x93", "h\xc3\xa9llo \xe2\x9c\x93"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m", "\\xc2\\x9b31m"},  // C1 CSI
      {"\xff\xc3", "\\xff\\xc3", "\\xff\\xc3"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\x7f\t\r", "\\x7f\\x09\\x0d", "\\x7f\\x09\\x0d"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapedText(c.text, Escape::kAsciiQuoted), c.quoted) << c.text;
    EXPECT_EQ(escapedText(c.text, Escape::kUtf8), c.utf8) << c.text;
  }
}

TEST(TerminalTextTest, OneLineTurnsLineBreaksAndTabsIntoOneBlank) {
  EXPECT_EQ(oneLine(" a\n\tb \r\n"), "a b");
  EXPECT_EQ(oneLine("refused;\n\tIs the server running?\n"), "refused; Is the server running?");
  EXPECT_EQ(oneLine(""), "");
}

TEST(TerminalTextTest, DetailSaysOnlyWhatTheSummaryDoesNot) {
  const struct {
    const char* detail;
    const char* summary;
    const char* beyond;
  } cases[] = {
      {"not a settings store (file is not a database)", "not a settings store",
       "file is not a database"},
      {"not a settings store: it has no table t", "not a settings store", "it has no table t"},
      {"not a settings store", "not a settings store", ""},
      {"not a settings storefront", "not a settings store", "not a settings storefront"},
      {"refused;\n\tIs the server running?", "", "refused; Is the server running?"},
      {"a\x1b[31m", "x", "a [31m"},  // a control character becomes a blank
  };
  for (const auto& c : cases) EXPECT_EQ(detailBeyond(c.detail, c.summary), c.beyond) << c.detail;
}

TEST(TerminalTextTest, CountsColumnsByCharacter) {
  EXPECT_EQ(columnsOf("abc"), 3u);
  EXPECT_EQ(columnsOf("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(columnsOf(""), 0u);
}

}  // namespace
}  // namespace toolcli
