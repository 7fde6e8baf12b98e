#include "FailureReason.h"

#include <gtest/gtest.h>

#include "settingsdb/SettingDbCodes.h"

namespace yolctl {
namespace {

std::string diagnostic(int code) {
  return "YolConfig::getSvcTypeInfo() fail to init DBAPI." + std::to_string(code) + "\n";
}

// The settings library's one scrubber shows no password, whatever form
// libpq reads it in.
TEST(FailureReasonTest, StoresAreShownWithoutTheirPassword) {
  const char* locations[] = {
      "postgresql://reader:s3cret@db.example/settings",
      "postgresql:///settings?user=r&password=s3cret&host=/tmp",
      "postgresql:///settings?user=r&pass%77ord=s3cret",
      "host=db dbname=settings password=s3cret user=r",
      "host=db password = 's3 \\'cret' dbname=settings",
      "host=db dbname='x'password=s3cret",
      "host=db sslpassword=s3cret",
  };
  for (const char* location : locations) {
    for (int code : {2, 3, 7, 8}) {
      const std::string reason = storeProblem(location, code, "");
      EXPECT_EQ(reason.find("s3"), std::string::npos) << location << ": " << reason;
    }
    EXPECT_EQ(storeText(location).find("s3"), std::string::npos) << location;
  }
  EXPECT_EQ(storeText("/var/lib/settings.db"), "OXIL_SETTINGS_DB=/var/lib/settings.db");
  EXPECT_EQ(storeText("/tmp/a\nb.db"), "OXIL_SETTINGS_DB=/tmp/a\\x0ab.db");
  EXPECT_EQ(storeText(nullptr), "OXIL_SETTINGS_DB (not set)");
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

// The numbers yolctl knows must be the settings library's own, and each
// backend gets its own advice.
TEST(FailureReasonTest, EachSettingsCodeGetsItsOwnAdvice) {
  using namespace oxilsettingsdb;
  const std::string pg = "host=db dbname=settings user=r";
  const struct {
    int code;
    std::string store;
    std::string advice;
  } cases[] = {
      {kSettingDbNotConfigured, "", "set OXIL_SETTINGS_DB to the store"},
      {kSettingDbCannotOpen, "/s/x.db",
       "OXIL_SETTINGS_DB=/s/x.db names an existing, readable file"},
      {kSettingDbCannotOpen, pg, "runs and takes connections, that the database and the role"},
      {kSettingDbNotSettingsDb, "/s/x.db", "OXIL_SETTINGS_DB=/s/x.db is not a settings store"},
      {kSettingDbNotSettingsDb, pg, "'oxil-settings init' on the database"},
      {kSettingDbUnknownDatabase, "/s/x.db", "refused the listing"},
      {kSettingDbNotInitialized, "/s/x.db", "refused the listing"},
      {kSettingDbRefused, "/s/x.db", "refused the listing"},
      {kSettingDbQueryFailed, "/s/x.db", "could not be read"},
      {kSettingDbTooLarge, "/s/x.db", "holds more than a reader may load"},
      {99, "/s/x.db", "could not start"},
  };
  for (const auto& c : cases) {
    const std::string reason = listingFailureReason(diagnostic(c.code), c.store.c_str());
    EXPECT_NE(reason.find(c.advice), std::string::npos) << c.code << ": " << reason;
    EXPECT_NE(reason.find("(settings library code " + std::to_string(c.code) + ")"),
              std::string::npos)
        << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    const char* otherAdvice = c.store == pg ? "readable file" : "the role";
    EXPECT_EQ(reason.find(otherAdvice), std::string::npos) << reason;
  }
}

TEST(FailureReasonTest, TheStoresReasonIsOneLineAndSaidOnce) {
  const struct {
    int code;
    std::string reason;
    std::string shown;
  } cases[] = {
      {3, "not a settings store (file is not a database)",
       "(settings library code 3; file is not a database)"},
      {3, "not a settings store", "(settings library code 3)"},
      {2, "connection to server failed: Connection refused\n\tIs the server running?\n",
       "(settings library code 2; connection to server failed: Connection refused Is the server "
       "running?)"},
      {7, "an interrupted write left a journal; a writer recovers it",
       "(settings library code 7; an interrupted write left a journal; a writer recovers it)"},
  };
  for (const auto& c : cases) {
    const std::string reason = storeProblem("/s/x.db", c.code, c.reason);
    EXPECT_NE(reason.find(c.shown), std::string::npos) << reason;
  }
}

TEST(FailureReasonTest, SendNoteSaysWhereTheMessageWentOrWhyItCannot) {
  bool usable = true;
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_NE(sendNote(unset, usable).find("YOL_BUS_ENDPOINT is not set"), std::string::npos);
    EXPECT_FALSE(usable);
  }
  const std::string note = sendNote("corbaloc::127.0.0.1:2809/YolBus", usable);
  EXPECT_TRUE(usable);
  EXPECT_NE(note.find("YOL_BUS_ENDPOINT=corbaloc::127.0.0.1:2809/YolBus (host 127.0.0.1 port "
                      "2809, object key YolBus)"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("reports no outcome"), std::string::npos);
  for (const char* malformed : {"garbage", "127.0.0.1:38123", "corbaloc::h:0/YolBus"}) {
    const std::string why = sendNote(malformed, usable);
    EXPECT_FALSE(usable) << malformed;
    EXPECT_NE(why.find("cannot work"), std::string::npos) << why;
    EXPECT_NE(why.find("corbaloc::HOST"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace yolctl
