/*
 * Checks the settings file reader and writer against each other and against fixed texts. Parsed
 * groups are turned into one string by describe, so a comparison covers paths, names, values and
 * their order, and a mismatch prints readably. parseOk wraps the cases that must succeed and
 * reports the parser's line and message when they do not. Table tests pin single rules of the
 * format and its error messages, and a test with generated groups covers combinations the tables
 * do not list.
 */
#include "SettingsFile.h"

#include <gtest/gtest.h>

#include <random>

namespace oxilsettings {
namespace {

// Shows every byte, so that a lost blank or a control character is visible.
std::string describe(const std::list<SimGroup>& groups) {
  // Bytes outside printable ASCII become a backslash and their decimal value: a newline shows as
  // \10 and 0xff as \255.
  auto show = [](const std::string& text) {
    std::string out = "<";
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7f) {
        out += "\\" + std::to_string(byte);
      } else {
        out += c;
      }
    }
    return out + ">";
  };
  std::string out;
  for (const SimGroup& g : groups) {
    out += show(g.groupPath) + ":";
    for (const SimPara& p : g.params) out += " " + show(p.name) + "=" + show(p.value);
    out += "\n";
  }
  return out;
}

std::list<SimGroup> parseOk(const std::string& text) {
  std::list<SimGroup> groups;
  SettingsFileError error;
  EXPECT_TRUE(parseSettingsFile(text, groups, error))
      << "line " << error.line << ": " << error.message << "\nin:\n"
      << text;
  return groups;
}

TEST(SettingsFileTest, ReadsGroupsEntriesAndCommentsInFileOrder) {
  // Mixes "\r\n" and "\n" line ends, and the last line has none. In "[ /x]y/ ]" the last ']'
  // closes the header, so the first one stays in the path.
  const std::string text =
      "# services\r\n"
      "; also a comment\n"
      "\n"
      "[/oxil/sac/services/alarm/]\r\n"
      "svctype = alarmsvc\n"
      "  svcagent=ag1  \n"
      "svctype = later\n"
      "url = a=b=c\n"
      "note = keep # this\n"
      "dir = C:\\oxil\\x\n"
      "empty =\n"
      "[/empty/]\n"
      "  [ /x]y/ ]  \n"
      "k = v";
  EXPECT_EQ(describe(parseOk(text)),
            "</oxil/sac/services/alarm/>: <svctype>=<alarmsvc> <svcagent>=<ag1> "
            "<svctype>=<later> <url>=<a=b=c> <note>=<keep # this> <dir>=<C:\\oxil\\x> "
            "<empty>=<>\n"
            "</empty/>:\n"
            "</x]y/>: <k>=<v>\n");
}

// Only a mark at the very start is skipped; elsewhere its octets are text.
TEST(SettingsFileTest, SkipsAByteOrderMarkAtTheStart) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xef\xbb\xbf[/a/]\nk = v\n", "</a/>: <k>=<v>\n"},
      {"\xef\xbb\xbf# comment\r\n[/a/]\n", "</a/>:\n"},
      {"[/a/]\nk = \xef\xbb\xbfv\n", "</a/>: <k>=<\\239\\187\\191v>\n"},
  };
  for (const auto& [text, groups] : cases) EXPECT_EQ(describe(parseOk(text)), groups) << text;
  std::list<SimGroup> parsed;
  SettingsFileError error;
  // One mark is skipped and the second stays in front of '[', so the line is read as an entry,
  // which fails because no group has started.
  EXPECT_FALSE(parseSettingsFile("\xef\xbb\xbf\xef\xbb\xbf[/a/]\n", parsed, error));
  EXPECT_EQ(formatSettingsFile(parseOk("\xef\xbb\xbf[/a/]\n")), "[/a/]\n");
}

TEST(SettingsFileTest, QuotedTextsKeepBlanksAndEscapes) {
  // The doubled backslashes reach the parser as escapes, so the input holds the four characters
  // \x00 and not a NUL byte. The last value has its quotes in the middle and is therefore read
  // bare.
  const std::string text =
      "[\" /lead\"]\n"
      "\"a = b\" = \"  two blanks  \"\n"
      "\"\" = \"\\\"q\\\" \\\\ \\n\\r\\t\\x00\\xFf\"\n"
      "plain = say \"hi\"\n";
  EXPECT_EQ(describe(parseOk(text)),
            "< /lead>: <a = b>=<  two blanks  > <>=<\"q\" \\ \\10\\13\\9\\0\\255> "
            "<plain>=<say \"hi\">\n");
}

TEST(SettingsFileTest, ErrorsNameTheLineAndYieldNothing) {
  const struct {
    std::string text;
    std::size_t line;
    std::string message;
  } cases[] = {
      {"k = v\n", 1, "before the first [group]"},
      {"[/a/]\nno equals sign\n", 2, "expected 'name = value'"},
      {"[/a/]\n= v\n", 2, "without a name"},
      {"[/a/]\n\n[/b/]\n[/a/]\n", 4, "already started at line 1"},
      {"[/a/] # note\n", 1, "must end with ']'"},
      {"[\n", 1, "must end with ']'"},
      {"[/a/]\nk = \"open\n", 2, "no closing"},
      {"[/a/]\nk = \"a\" b\n", 2, "text after the closing"},
      {"[/a/]\nk = \"\\q\"\n", 2, "unknown escape \\q"},
      {"[/a/]\nk = \"\\x4\"\n", 2, "two hex digits"},
      {"[/a/]\n\"k\" v\n", 2, "expected '=' after the quoted name"},
      {"[\"/a/\" x]\n", 1, "group path: text after the closing"},
  };
  for (const auto& c : cases) {
    std::list<SimGroup> groups;
    SettingsFileError error;
    EXPECT_FALSE(parseSettingsFile(c.text, groups, error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_NE(error.message.find(c.message), std::string::npos)
        << c.text << " -> " << error.message;
    // Several rows fail after a valid header, so this shows that groups parsed before the error do
    // not reach the caller.
    EXPECT_TRUE(groups.empty()) << c.text;
  }
}

TEST(SettingsFileTest, FormatsTrickyTextsSoTheyReadBackExactly) {
  // The row for /c/ gives its string length, 9, because the text holds a NUL that would otherwise
  // end it. Its second value has bytes from 0x80 up, which are not control characters and stay
  // unquoted.
  const struct {
    SimGroup group;
    std::string text;
  } cases[] = {
      {{"", "/oxil/sac/services/alarm/", {{"svctype", "alarmsvc"}, {"svctype", "b"}}},
       "[/oxil/sac/services/alarm/]\nsvctype = alarmsvc\nsvctype = b\n"},
      {{"", "/empty/", {}}, "[/empty/]\n"},
      {{"", "", {{"", ""}}}, "[\"\"]\n\"\" = \"\"\n"},
      {{"", "/x]y/", {{"k", "a=b"}, {"k", "# c"}, {"k", "C:\\x"}}},
       "[/x]y/]\nk = a=b\nk = # c\nk = C:\\x\n"},
      {{"", " /sp ", {{" n", "v "}, {"a=b", "\"q"}, {"#n", "x"}, {"[n", "y"}, {";n", "z"}}},
       "[\" /sp \"]\n\" n\" = \"v \"\n\"a=b\" = \"\\\"q\"\n\"#n\" = x\n\"[n\" = y\n\";n\" = z\n"},
      {{"", "/c/", {{"k", std::string("a\nb\r\t\0\x7f\\\"", 9)}, {"k", "\xc3\xa9 \xff"}}},
       "[/c/]\nk = \"a\\nb\\r\\t\\x00\\x7f\\\\\\\"\"\nk = \xc3\xa9 \xff\n"},
  };
  for (const auto& c : cases) {
    const std::string text = formatSettingsGroup(c.group);
    EXPECT_EQ(text, c.text) << describe({c.group});
    EXPECT_EQ(describe(parseOk(text)), describe({c.group})) << text;
  }
}

TEST(SettingsFileTest, RandomTreesSurviveFormatAndParse) {
  // Bytes that the format treats specially, and some that it does not.
  const std::string alphabet = std::string(" \t\r\n\"\\=[];#x/\x01\x7f\xff", 17) + '\0';
  // The fixed seed gives the same groups on every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  auto text = [&] {
    std::string out;
    const int length = static_cast<int>(random() % 6);
    for (int i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  std::list<SimGroup> groups;
  for (int g = 0; g < 300; ++g) {
    // The running number keeps the paths distinct, as the parser refuses a repeated one. The
    // alphabet has no digits, so the random tail cannot turn /1 into /12.
    SimGroup group{"", "/" + std::to_string(g) + text(), {}};
    const int entries = static_cast<int>(random() % 4);
    for (int e = 0; e < entries; ++e) group.params.push_back({text(), text()});
    groups.push_back(group);
  }
  const std::string first = formatSettingsFile(groups);
  const std::list<SimGroup> back = parseOk(first);
  ASSERT_EQ(describe(back), describe(groups));
  // Equal groups must also give equal bytes, so the choice between bare and quoted text may depend
  // on nothing but the text.
  EXPECT_EQ(formatSettingsFile(back), first);
}

TEST(SettingsFileTest, GroupsAreSeparatedByOneBlankLine) {
  // An empty group still gets its header, and the blank line stands between groups only, not after
  // the last.
  EXPECT_EQ(formatSettingsFile({{"", "/a/", {{"k", "1"}}}, {"", "/b/", {}}, {"", "/c/", {}}}),
            "[/a/]\nk = 1\n\n[/b/]\n\n[/c/]\n");
  EXPECT_EQ(formatSettingsFile({}), "");
}

}  // namespace
}  // namespace oxilsettings
