#include "FailureReason.h"

#include <gtest/gtest.h>

#include "settingsdb/SettingDbCodes.h"

namespace yolctl {
namespace {

std::string diagnostic(int code) {
  return "YolConfig::getSvcTypeInfo() fail to init DBAPI." + std::to_string(code) + "\n";
}

TEST(FailureReasonTest, LocationsAreShownWithoutTheirPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/lib/settings.db", "/var/lib/settings.db"},
      {"./password=x.db", "./password=x.db"},
      {"postgresql://reader:s3cret@db.example/settings",
       "postgresql://reader:***@db.example/settings"},
      {"postgres://reader@db/settings", "postgres://reader@db/settings"},
      {"postgresql://reader:a:b@c@db:5432/settings?sslmode=require",
       "postgresql://reader:***@db:5432/settings?sslmode=require"},
      {"postgresql:///settings?user=r&password=s3cret&host=/tmp",
       "postgresql:///settings?user=r&password=***&host=/tmp"},
      {"host=db dbname=settings password=s3cret user=r",
       "host=db dbname=settings password=*** user=r"},
      {"password = 's3 \\'cret' dbname=settings", "password = *** dbname=settings"},
      {"dbname=settings mypassword=x", "dbname=settings mypassword=x"},
  };
  for (const auto& [location, shown] : cases) {
    EXPECT_EQ(locationWithoutPassword(location), shown) << location;
    const std::string reason = lookupFailureReason("alarm", location);
    EXPECT_EQ(reason.find("s3"), std::string::npos) << reason;
  }
}

TEST(FailureReasonTest, FindsTheCodeOfTheDiagnosticLineOnly) {
  const struct {
    std::string captured;
    std::optional<int> code;
    std::string rest;
  } cases[] = {
      {diagnostic(3), 3, ""},
      {"before\n" + diagnostic(12) + "after\n", 12, "before\nafter\n"},
      {"YolConfig::getSvcTypeInfo() fail to init DBAPI.-2", -2, ""},
      {"YolConfig::getSvcTypeInfo() fail to init DBAPI.\n", std::nullopt, ""},
      {"some other line\n", std::nullopt, "some other line\n"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listingInitCode(c.captured), c.code) << c.captured;
    if (c.code) {
      EXPECT_EQ(withoutListingDiagnostic(c.captured), c.rest) << c.captured;
    }
  }
}

// The numbers yolctl knows must be the settings library's own.
TEST(FailureReasonTest, EachSettingsCodeGetsItsOwnAdvice) {
  using namespace OxilSetting;
  const struct {
    int code;
    std::string advice;
  } cases[] = {
      {kSettingDbNotConfigured, "set OXIL_SETTINGS_DB to the store file"},
      {kSettingDbCannotOpen, "OXIL_SETTINGS_DB=/s/x.db names an existing, readable file"},
      {kSettingDbNotSettingsDb, "OXIL_SETTINGS_DB=/s/x.db is not a settings store"},
      {kSettingDbUnknownDatabase, "refused the listing"},
      {kSettingDbNotInitialized, "refused the listing"},
      {kSettingDbRefused, "refused the listing"},
      {kSettingDbQueryFailed, "could not be read"},
      {99, "could not start"},
  };
  for (const auto& c : cases) {
    const std::string reason = listingFailureReason(diagnostic(c.code), "/s/x.db");
    EXPECT_NE(reason.find(c.advice), std::string::npos) << c.code << ": " << reason;
    EXPECT_NE(reason.find("(settings library code " + std::to_string(c.code) + ")"),
              std::string::npos)
        << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
}

TEST(FailureReasonTest, NamesTheStoreSettingOrItsAbsence) {
  EXPECT_NE(listingFailureReason("", nullptr).find("OXIL_SETTINGS_DB (not set)"),
            std::string::npos);
  EXPECT_NE(listingFailureReason("", "/s/x.db").find("OXIL_SETTINGS_DB=/s/x.db"),
            std::string::npos);
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_NE(lookupFailureReason("alarm", unset).find("OXIL_SETTINGS_DB is not set"),
              std::string::npos);
  }
  const std::string reason = lookupFailureReason("alarm", "/s/x.db");
  EXPECT_NE(reason.find("/oxil/sac/services/alarm/"), std::string::npos) << reason;
  EXPECT_NE(reason.find("OXIL_SETTINGS_DB=/s/x.db"), std::string::npos) << reason;
}

TEST(FailureReasonTest, SendNoteSaysWhereTheMessageWent) {
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_NE(sendNote(unset).find("YOL_BUS_ENDPOINT is not set"), std::string::npos);
  }
  const std::string note = sendNote("corbaloc::127.0.0.1:2809/YolBus");
  EXPECT_NE(note.find("YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:2809/YolBus"), std::string::npos);
  EXPECT_NE(note.find("reports no outcome"), std::string::npos);
}

}  // namespace
}  // namespace yolctl
