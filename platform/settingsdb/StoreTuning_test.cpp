#include "settingsdb/StoreTuning.h"

#include <gtest/gtest.h>

namespace oxilsettingsdb {
namespace {

TEST(StoreTuningTest, PgTimeoutTakesSecondsInRangeAndFallsBackOtherwise) {
  struct Case {
    const char* text;
    long long seconds;
    bool malformed;
  };
  const Case cases[] = {
      {nullptr, 10, false},  {"", 10, false},   {"1", 1, false},
      {"3600", 3600, false}, {"25", 25, false}, {" 5", 5, false},
      {"+5", 5, false},      {"5s", 10, true},  {"0", 10, true},
      {"-1", 10, true},      {"abc", 10, true}, {"99999", 10, true},
      {"3601", 10, true},    {"5 ", 10, true},  {"99999999999999999999", 10, true},
  };
  for (const Case& c : cases) {
    bool malformed = !c.malformed;
    EXPECT_EQ(pgTimeoutFrom(c.text, &malformed).count(), c.seconds)
        << (c.text ? c.text : "(unset)");
    EXPECT_EQ(malformed, c.malformed) << (c.text ? c.text : "(unset)");
  }
  EXPECT_EQ(pgTimeoutFrom("7").count(), 7);
}

TEST(StoreTuningTest, FreshnessIsStrictOnlyForStrict) {
  struct Case {
    const char* text;
    Freshness mode;
    bool malformed;
  };
  const Case cases[] = {
      {nullptr, Freshness::kEventual, false}, {"", Freshness::kEventual, false},
      {"strict", Freshness::kStrict, false},  {"eventual", Freshness::kEventual, false},
      {"Strict", Freshness::kEventual, true}, {"strict ", Freshness::kEventual, true},
      {"strcit", Freshness::kEventual, true}, {"1", Freshness::kEventual, true},
  };
  for (const Case& c : cases) {
    bool malformed = !c.malformed;
    EXPECT_EQ(freshnessFrom(c.text, &malformed), c.mode) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(malformed, c.malformed) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
}  // namespace oxilsettingsdb
