// The listing's database number is the one the settings database serves, and
// the failure codes keep the numbers that the diagnostic line carries.
#include <gtest/gtest.h>

#include "SettingsFixture.h"
#include "config/ServiceTypeScan.h"
#include "settingsdb/SettingDBInterApi.h"
#include "settingsdb/SettingDbCodes.h"

namespace {

using OxilSetting::SettingDBInterApi;
using namespace oxilsettingsdb;

TEST(SettingsDbSeamTest, TheListingsDatabaseNumberIsTheOneServed) {
  testsupport::SettingsFixture store({{"/oxil/sac/services/alarm/", {{"svctype", "1"}}}});
  store.activate();
  SettingDBInterApi served(yolconfig::kServiceDatabase);
  EXPECT_EQ(served.initialize(), kSettingDbOk);
  for (int other : {yolconfig::kServiceDatabase - 1, yolconfig::kServiceDatabase + 1}) {
    SettingDBInterApi unknown(other);
    EXPECT_EQ(unknown.initialize(), kSettingDbUnknownDatabase) << other;
  }
}

// Operators read these numbers in the listing's diagnostic line (README).
TEST(SettingsDbSeamTest, FailureCodesKeepTheirNumbers) {
  const std::pair<int, int> codes[] = {
      {kSettingDbOk, 0},
      {kSettingDbNotConfigured, 1},
      {kSettingDbCannotOpen, 2},
      {kSettingDbNotSettingsDb, 3},
      {kSettingDbUnknownDatabase, 4},
      {kSettingDbNotInitialized, 5},
      {kSettingDbRefused, 6},
      {kSettingDbQueryFailed, 7},
      {kSettingDbTooLarge, 8},
  };
  for (const auto& [code, number] : codes) EXPECT_EQ(code, number);
}

}  // namespace
