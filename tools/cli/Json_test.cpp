#include "cli/Json.h"

#include <gtest/gtest.h>

namespace toolcli {
namespace {

TEST(JsonTest, ReadsOctetsAsUtf8WithReplacementForInvalidSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "h\xc3\xa9llo \xe2\x9c\x93"},  // kept, not re-encoded
      {"t\xff", "t\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [octets, text] : cases) {
    const std::string out = jsonText({{"t", octets}});
    EXPECT_EQ(nlohmann::json::parse(out)["t"], text) << octets;
  }
}

TEST(JsonTest, OneLineOrPrettyWithALineEnd) {
  const nlohmann::ordered_json value = {{"a", 1}, {"b", "x\n"}};
  EXPECT_EQ(jsonText(value), "{\"a\":1,\"b\":\"x\\n\"}");
  EXPECT_EQ(jsonText(value, 2), "{\n  \"a\": 1,\n  \"b\": \"x\\n\"\n}\n");
}

}  // namespace
}  // namespace toolcli
