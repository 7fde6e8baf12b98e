/*
 * Checks get_svcinfo_new against a fake settings cache: the key it asks for, the two entries it
 * needs, the conversion of their texts and what happens to the out values on failure. A test loads
 * the fake's answer, calls lookup() and inspects the result code, both ids or the recorded keys.
 * The fake is shared state that SetUp() resets before each test, while later answers within a test
 * replace earlier ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeSettingCache.h"
#include "yolconfig/YolConfig.h"

namespace {

// 48 characters, as the settings cache expects them.
const std::string kPrefix = "/oxil/sac/services/&&&OXILSYSD_getServiceInfo@@@";
// No case expects this value as an id, so finding it afterwards means the function did not write.
constexpr std::uint16_t kUntouched = 0xBEEF;

class ServiceLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::resetSettingCache(); }

  // Runs one lookup of `name` with out values preset to kUntouched.
  int lookup(const char* name) {
    // Preset on each call, so that a value left by an earlier lookup in the same test cannot pass
    // for a fresh one.
    agentId_ = kUntouched;
    moduleId_ = kUntouched;
    return get_svcinfo_new(name, &agentId_, &moduleId_);
  }

  std::uint16_t agentId_ = kUntouched;
  std::uint16_t moduleId_ = kUntouched;
};

TEST_F(ServiceLookupTest, AsksForThePrefixTheNameAsGivenAndASlash) {
  ASSERT_EQ(kPrefix.size(), 48u);
  const std::string names[] = {"svc1", "",      "a/b",   "../x",   " x ",         "x@@@y",
                               "&&&",  "A.B-C", "%_*?'", "\"; --", "\xC3\xA9\xFF"};
  for (const std::string& name : names) {
    fakes::resetSettingCache();
    // The result is ignored here, as only the key matters. Slashes, quotes, spaces and bytes that
    // are not valid UTF-8 must all reach the cache unescaped, and an empty name still gets its
    // slash.
    lookup(name.c_str());
    ASSERT_EQ(fakes::settingCache().keys.size(), 1u) << '"' << name << '"';
    EXPECT_EQ(fakes::settingCache().keys[0], kPrefix + name + "/") << '"' << name << '"';
    EXPECT_EQ(fakes::settingCache().mapWasEmpty, std::vector<bool>{true}) << '"' << name << '"';
    EXPECT_EQ(fakes::settingCache().instanceCalls, 1) << '"' << name << '"';
  }
}

TEST_F(ServiceLookupTest, NullArgumentsReturnMinusOneWithoutAskingTheCache) {
  // A complete answer is loaded, so each -1 below can only come from the null check and not from a
  // missing entry.
  fakes::settingCache().answer = {{"agentid", "12"}, {"moduleid", "3"}};
  std::uint16_t agentId = kUntouched;
  std::uint16_t moduleId = kUntouched;
  EXPECT_EQ(get_svcinfo_new(nullptr, &agentId, &moduleId), -1);
  EXPECT_EQ(get_svcinfo_new("alarm", nullptr, &moduleId), -1);
  EXPECT_EQ(get_svcinfo_new("alarm", &agentId, nullptr), -1);
  EXPECT_EQ(agentId, kUntouched);
  EXPECT_EQ(moduleId, kUntouched);
  // The check has to come before the cache is even fetched, not merely before it is queried.
  EXPECT_EQ(fakes::settingCache().instanceCalls, 0);
  EXPECT_TRUE(fakes::settingCache().keys.empty());
}

TEST_F(ServiceLookupTest, ReadsBothIdsAndIgnoresOtherEntries) {
  fakes::settingCache().answer = {
      {"agentid", "12"}, {"moduleid", "3"}, {"agenthandle", "7"}, {"svctype", "x"}};
  EXPECT_EQ(lookup("alarm"), 0);
  EXPECT_EQ(agentId_, 12);
  EXPECT_EQ(moduleId_, 3);
}

TEST_F(ServiceLookupTest, NeedsBothExactNamesAndTouchesNothingWithoutThem) {
  const std::map<std::string, std::string> answers[] = {
      {},
      {{"moduleid", "3"}},
      {{"agentid", "12"}},
      {{"AgentId", "12"}, {"moduleid", "3"}},
      {{"agentid", "12"}, {"ModuleID", "3"}},
      {{" agentid", "12"}, {"moduleid", "3"}},
      {{"agentid ", "12"}, {"moduleid", "3"}},
      {{"agentid", "12"}, {"moduleid\t", "3"}},
      {{"agent id", "12"}, {"module_id", "3"}},
  };
  for (const auto& answer : answers) {
    fakes::settingCache().answer = answer;
    std::string what;
    for (const auto& [name, value] : answer) what += "[" + name + "]=" + value + " ";
    EXPECT_EQ(lookup("alarm"), -1) << what;
    EXPECT_EQ(agentId_, kUntouched) << what;
    EXPECT_EQ(moduleId_, kUntouched) << what;
  }
}

TEST_F(ServiceLookupTest, TheCachesResultCodePlaysNoPart) {
  // The same two answers run under each code. Entries that are present give 0 even with result -1,
  // and an empty answer gives -1 even with result 0.
  for (int result : {0, 1, 2, -1}) {
    fakes::settingCache().result = result;
    fakes::settingCache().answer = {{"agentid", "1"}, {"moduleid", "2"}};
    EXPECT_EQ(lookup("s"), 0) << result;
    fakes::settingCache().answer = {};
    EXPECT_EQ(lookup("s"), -1) << result;
  }
}

TEST_F(ServiceLookupTest, ConvertsNumberTextsLikeTheListing) {
  // Leading blanks are skipped, reading stops at the first character that is no digit, and a text
  // without a number gives 0. Larger numbers keep their low 16 bits: 65537 is 65536 + 1 and gives
  // 1, while -5 gives 65536 - 5 = 65531. None of these texts makes the lookup fail.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"12", 12},
      {"12abc", 12},
      {"  7", 7},
      {"", 0},
      {"x", 0},
      {"-5", 65531},
      {"65535", 65535},
      {"65536", 0},
      {"65537", 1},
      {"2147483647", 65535},
      {"2147483648", 0},
      {"4294967297", 1},
      {"-4294967297", 65535},
      {"99999999999999999999", 65535},
  };
  for (const auto& [text, expected] : cases) {
    fakes::settingCache().answer = {{"agentid", text}, {"moduleid", "1"}};
    EXPECT_EQ(lookup("s"), 0) << '"' << text << '"';
    EXPECT_EQ(agentId_, expected) << "agentid \"" << text << '"';
    EXPECT_EQ(moduleId_, 1) << '"' << text << '"';
    // The same text again in the other entry, so that both ids are shown to follow one conversion
    // and neither affects the other.
    fakes::settingCache().answer = {{"agentid", "1"}, {"moduleid", text}};
    EXPECT_EQ(lookup("s"), 0) << '"' << text << '"';
    EXPECT_EQ(agentId_, 1) << '"' << text << '"';
    EXPECT_EQ(moduleId_, expected) << "moduleid \"" << text << '"';
  }
}

}  // namespace
