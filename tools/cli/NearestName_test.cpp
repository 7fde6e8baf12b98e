#include "cli/NearestName.h"

#include <gtest/gtest.h>

namespace toolcli {
namespace {

TEST(NearestNameTest, SuggestsOnlyWhatIsNear) {
  const std::vector<std::string> commands = {"list", "lookup", "send", "check"};
  const std::vector<std::string> services = {"alarm", "billing", "trace", "report", "alarms"};
  const struct {
    const std::vector<std::string>* names;
    std::string word, meant;
  } cases[] = {
      {&commands, "lst", "list"},       // one left out
      {&commands, "lookpu", "lookup"},  // two swapped
      {&commands, "sned", "send"},
      {&commands, "chekc", "check"},
      {&commands, "frob", ""},        // nothing near
      {&commands, "x", ""},           // one byte: anything is one error away
      {&commands, "list", ""},        // itself
      {&commands, "", ""},
      {&services, "alrm", "alarm"},   // the first of the nearest, not "alarms"
      {&services, "alarmss", "alarms"},
      {&services, "bil", ""},         // three errors
      {&services, "Trace", "trace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearestName(c.word, *c.names), c.meant) << "'" << c.word << "'";
  }
}

TEST(NearestNameTest, CountsEditsOfBytes) {
  EXPECT_EQ(editDistance("", ""), 0u);
  EXPECT_EQ(editDistance("abc", ""), 3u);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("flaw", "lawn"), 2u);
}

}  // namespace
}  // namespace toolcli
