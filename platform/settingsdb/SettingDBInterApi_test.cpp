#include "settingsdb/SettingDBInterApi.h"

#include <gtest/gtest.h>

#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"

namespace OxilSetting {
namespace {

TEST(SettingDBInterApiTest, UnknownDatabaseNumberFailsInitialize) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  SettingDBInterApi db(2);
  EXPECT_EQ(db.initialize(), kSettingDbUnknownDatabase);
}

}  // namespace
}  // namespace OxilSetting
