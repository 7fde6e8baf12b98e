/*
 * Compares the table output character by character, and most JSON output after parsing it, so that
 * its layout does not matter there. Shared plain records cover alignment and the group column,
 * while the odd ones carry control characters and bytes that are not UTF-8.
 */
#include "ServiceTable.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace yolctl {
namespace {

// The numbers are agent id, agent handle and module id, in that order. 65531 does not fit a signed
// 16-bit number, so it would show a wrong conversion.
const std::list<ServiceTypeInfo> kRecords = {
    {12, 7, 3, "alarmsvc", "alarm", "ag1"},
    {0, 0, 65531, "t", "a-much-longer-name", "nobody"},
};

TEST(ServiceTableTest, AlignsColumnsAndRightAlignsNumbers) {
  EXPECT_EQ(serviceTable(kRecords),
            "TYPE      NAME                AGENT   AGENT ID  AGENT HANDLE  MODULE ID\n"
            "alarmsvc  alarm               ag1           12             7          3\n"
            "t         a-much-longer-name  nobody         0             0      65531\n");
  EXPECT_EQ(serviceTable({}), "TYPE  NAME  AGENT  AGENT ID  AGENT HANDLE  MODULE ID\n");
}

// A stored value can neither forge a row nor send the terminal a command.
TEST(ServiceTableTest, EscapesControlCharactersAndAlignsByCharacter) {
  // The accented agent name is 5 bytes but 4 columns, so under "AGENT" it gets one blank of
  // padding besides the column gap; counting bytes would give it none.
  const std::list<ServiceTypeInfo> odd = {
      {1, 2, 3, "t\nalarmsvc  forged", "\x1b]0;pwned\x07", "caf\xc3\xa9"},
      {4, 5, 6, "back\\slash", "n\xff", "ag"},
  };
  EXPECT_EQ(
      serviceTable(odd),
      "TYPE                   NAME              AGENT  AGENT ID  AGENT HANDLE  MODULE ID\n"
      "t\\x0aalarmsvc  forged  \\x1b]0;pwned\\x07  caf\xc3\xa9          1             2          "
      "3\n"
      "back\\\\slash            n\\xff             ag            4             5          6\n");
}

TEST(ServiceTableTest, LongFormShowsEachGroup) {
  const std::vector<std::string> groups = {"/oxil/sac/services/alarm/", ""};
  // The second record has an empty group, so its line ends at the module id without trailing
  // blanks. In JSON the same group is null, and without a group list the key is absent.
  EXPECT_EQ(serviceTable(kRecords, &groups),
            "TYPE      NAME                AGENT   AGENT ID  AGENT HANDLE  MODULE ID  GROUP\n"
            "alarmsvc  alarm               ag1           12             7          3  "
            "/oxil/sac/services/alarm/\n"
            "t         a-much-longer-name  nobody         0             0      65531\n");
  const nlohmann::json parsed = nlohmann::json::parse(serviceJson(kRecords, &groups));
  EXPECT_EQ(parsed[0]["group"], "/oxil/sac/services/alarm/");
  EXPECT_TRUE(parsed[1]["group"].is_null());
  EXPECT_FALSE(nlohmann::json::parse(serviceJson(kRecords))[0].contains("group"));
}

TEST(ServiceTableTest, JsonCarriesEveryFieldInOrder) {
  const nlohmann::json parsed = nlohmann::json::parse(serviceJson(kRecords));
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 2u);
  // This comparison ignores the order of keys, since nlohmann::json keeps them sorted; the order
  // of records is checked by index.
  EXPECT_EQ(parsed[0], nlohmann::json({{"type", "alarmsvc"},
                                       {"name", "alarm"},
                                       {"agent", "ag1"},
                                       {"agentId", 12},
                                       {"agentHandle", 7},
                                       {"moduleId", 3}}));
  EXPECT_EQ(parsed[1]["moduleId"], 65531);
  EXPECT_EQ(serviceJson({}), "[]\n");
}

TEST(ServiceTableTest, JsonStaysValidForBytesThatAreNotUtf8) {
  // One record mixes an invalid byte, which must be replaced, with valid UTF-8, a quote and a
  // newline, which must come back unchanged.
  const std::list<ServiceTypeInfo> odd = {{1, 2, 3, "t\xff", "caf\xc3\xa9", "a\"\n"}};
  const nlohmann::json parsed = nlohmann::json::parse(serviceJson(odd));
  EXPECT_EQ(parsed[0]["type"], "t\xef\xbf\xbd");
  EXPECT_EQ(parsed[0]["name"], "caf\xc3\xa9");
  EXPECT_EQ(parsed[0]["agent"], "a\"\n");
}

TEST(ServiceTableTest, LookupAnswers) {
  EXPECT_EQ(lookupText(12, 3), "agent id:  12\nmodule id: 3\n");
  // 65535 is the largest value the parameter can hold and must not turn negative.
  EXPECT_EQ(nlohmann::json::parse(lookupJson("alarm", 12, 65535)),
            nlohmann::json({{"name", "alarm"}, {"agentId", 12}, {"moduleId", 65535}}));
}

}  // namespace
}  // namespace yolctl
