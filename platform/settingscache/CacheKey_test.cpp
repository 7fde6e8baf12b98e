/*
 * Pins how lookup keys are read: which text counts as a group path, which as a service name, and
 * what makes a key invalid. Tables of keys go through parseCacheKey(), and a failing row shows its
 * key. One test builds the group path back from a parsed key.
 */
#include "CacheKey.h"

#include <gtest/gtest.h>

#include <string>

#include "TreeRuleCases.h"

namespace oxilsettingscache {
namespace {

// Ends where the service name begins; a test appends the name and its closing '/'.
const std::string kPrefix = "/oxil/sac/services/&&&OXILSYSD_getServiceInfo@@@";

TEST(CacheKeyTest, ReadsTheTwoFormsLiterally) {
  struct Case {
    std::string key;
    CacheKey::Form form;
    const char* base;
    const char* name;
  };
  using F = CacheKey::Form;
  // Without an opening marker a key is a group path whatever else it holds, hence "/a@@@b/". For
  // "..//" the last '/' is dropped and the name "../" still holds one, so the key is invalid;
  // "../" gives the literal name "..".
  const Case cases[] = {
      {"/oxil/sac/services/alarm/", F::kGroup, "/oxil/sac/services/alarm/", ""},
      {"/oxil/sac/services/locale", F::kGroup, "/oxil/sac/services/locale", ""},
      {"/a@@@b/", F::kGroup, "/a@@@b/", ""},
      {kPrefix + "alarm/", F::kServiceInfo, "/oxil/sac/services/", "alarm"},
      {kPrefix + " Alarm /", F::kServiceInfo, "/oxil/sac/services/", " Alarm "},
      {kPrefix + "..//", F::kInvalid, "", ""},
      {kPrefix + "../", F::kServiceInfo, "/oxil/sac/services/", ".."},
      {kPrefix + "a&&b/", F::kServiceInfo, "/oxil/sac/services/", "a&&b"},
      {kPrefix + "@x/", F::kServiceInfo, "/oxil/sac/services/", "@x"},
      {"/other/&&&OXILSYSD_getServiceInfo@@@s/", F::kServiceInfo, "/other/", "s"},
      {"&&&OXILSYSD_getServiceInfo@@@s/", F::kServiceInfo, "", "s"},
  };
  for (const Case& c : cases) {
    const CacheKey got = parseCacheKey(c.key);
    EXPECT_EQ(got.form, c.form) << c.key;
    if (got.form == c.form && c.form != F::kInvalid) {
      EXPECT_EQ(got.base, c.base) << c.key;
      EXPECT_EQ(got.name, c.name) << c.key;
    }
  }
}

TEST(CacheKeyTest, EverythingElseIsInvalid) {
  // In the last key the marker matches the first three of four '&', so the function text starts
  // with the fourth and does not match.
  const std::string cases[] = {
      "",
      kPrefix + "/",       // empty name
      kPrefix + "alarm",   // no closing '/'
      kPrefix + "a/b/",    // a path inside the name
      kPrefix + "../x/",   //
      kPrefix + "x@@@y/",  // a second marker
      kPrefix + "&&&/",    //
      kPrefix + "a&&&b/",  //
      "/a@@@b/&&&OXILSYSD_getServiceInfo@@@s/",
      "/oxil/sac/services/&&&OXILSYSD_getserviceinfo@@@s/",  // functions are exact
      "/oxil/sac/services/&&&OXILSYSD_getServiceInfo @@@s/",
      "/oxil/sac/services/&&&other@@@s/",
      "/oxil/sac/services/&&&@@@s/",
      "/oxil/sac/services/&&&OXILSYSD_getServiceInfo",
      "/oxil/sac/services/&&&s/",
      "&&&",
      "/x&&&&OXILSYSD_getServiceInfo@@@s/",
  };
  for (const std::string& key : cases) {
    EXPECT_EQ(parseCacheKey(key).form, CacheKey::Form::kInvalid) << key;
  }
}

TEST(CacheKeyTest, ServiceGroupPathIsBaseNameAndSlash) {
  const std::string text = kPrefix + "svc1/";
  // The parsed views point into `text`, so it must live until the path is built.
  const CacheKey key = parseCacheKey(text);
  ASSERT_EQ(key.form, CacheKey::Form::kServiceInfo);
  EXPECT_EQ(serviceGroupPath(key), "/oxil/sac/services/svc1/");
}

}  // namespace
}  // namespace oxilsettingscache

namespace oxilsettingscache {
namespace {

// The service names the product's lookup takes into a key are the ones this
// parser reads back as a service: one shared table ties the two.
TEST(CacheKeyTest, LookupNamesAreTheServiceNamesAKeyCarries) {
  for (const auto& c : testsupport::kLookupNameCases) {
    const std::string key = kPrefix + c.name + "/";
    const CacheKey parsed = parseCacheKey(key);
    // Parsing alone is not enough: the name must also come back unchanged.
    EXPECT_EQ(parsed.form == CacheKey::Form::kServiceInfo && parsed.name == c.name, c.usable)
        << key;
  }
}

}  // namespace
}  // namespace oxilsettingscache
