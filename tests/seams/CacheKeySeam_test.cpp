// The key the library's lookup builds is one the settings cache reads as a
// service-information key for the group the library means.
#include <gtest/gtest.h>

#include <string>

#include "CacheKey.h"
#include "treerules/SettingNames.h"

namespace {

using oxilsettingscache::CacheKey;

TEST(CacheKeySeamTest, TheLookupsKeyIsAServiceInfoKeyOfTheServicesGroup) {
  // The names include a space and a dot, which must come through parsing unchanged; "alarm" must
  // lead back to "/oxil/sac/services/alarm/", with no marker left in the path.
  for (const char* name : {"alarm", "a b", "x.y", "svcmgr"}) {
    const std::string key = std::string(yolconfig::kServiceInfoKeyPrefix) + name + "/";
    const CacheKey parsed = oxilsettingscache::parseCacheKey(key);
    // A wrong form ends the whole test, remaining names included, while the checks below let the
    // loop go on.
    ASSERT_EQ(parsed.form, CacheKey::Form::kServiceInfo) << key;
    EXPECT_EQ(parsed.base, "/oxil/sac/services/") << key;
    EXPECT_EQ(parsed.name, name) << key;
    EXPECT_EQ(oxilsettingscache::serviceGroupPath(parsed),
              std::string("/oxil/sac/services/") + name + "/")
        << key;
  }
}

TEST(CacheKeySeamTest, TheKeysMarkerIsTheCachesFunction) {
  // The marker is put together from the cache's own constants, so changing it on one side alone
  // fails here.
  const std::string expected = std::string("/oxil/sac/services/") +
                               std::string(oxilsettingscache::kFunctionOpen) +
                               std::string(oxilsettingscache::kServiceInfoFunction) +
                               std::string(oxilsettingscache::kFunctionClose);
  EXPECT_EQ(yolconfig::kServiceInfoKeyPrefix, expected);
}

}  // namespace
