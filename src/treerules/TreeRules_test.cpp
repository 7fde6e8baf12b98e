/*
 * Runs each rule over a table of cases from TreeRuleCases.h and pins the stored entry names to
 * their spellings. A failure prints the input it came from, and the remaining rows still run.
 */
#include "treerules/TreeRules.h"

#include <gtest/gtest.h>

#include <string>

#include "TreeRuleCases.h"
#include "treerules/SettingNames.h"

namespace yolconfig {
namespace {

TEST(TreeRulesTest, ReservedNamesAreExact) {
  for (const testsupport::ReservedNameCase& c : testsupport::kReservedNameCases) {
    EXPECT_EQ(isReservedName(c.name), c.reserved) << '"' << c.name << '"';
  }
}

TEST(TreeRulesTest, ServicePathsAreWhatTheCriteriaSelect) {
  for (const testsupport::ServicePathCase& c : testsupport::kServicePathCases) {
    EXPECT_EQ(isServicePath(c.path), c.selected) << '"' << c.path << '"';
  }
}

TEST(TreeRulesTest, LookupNamesAreWhatTheCacheTakes) {
  for (const testsupport::LookupNameCase& c : testsupport::kLookupNameCases) {
    EXPECT_EQ(isLookupName(c.name), c.usable) << '"' << c.name << '"';
  }
}

TEST(TreeRulesTest, SettingNamesAreSpelledAsStored) {
  const char* const names[] = {kModuleIdEntry, kServiceTypeEntry, kServiceAgentEntry, kAgentIdEntry,
                               kAgentHandleEntry};
  // The loop indexes both arrays by one counter, so a difference in length has to end the test
  // here.
  ASSERT_EQ(std::size(names), std::size(testsupport::kSettingNameSpellings));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_STREQ(names[i], testsupport::kSettingNameSpellings[i]) << i;
  }
  // rfind from position 0 can match only at the start, so 0 means the key begins with the path.
  EXPECT_EQ(std::string(kServiceInfoKeyPrefix).rfind(kLookupServicesPath, 0), 0u);
}

}  // namespace
}  // namespace yolconfig
