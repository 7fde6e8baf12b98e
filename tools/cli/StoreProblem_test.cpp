#include "cli/StoreProblem.h"

#include <gtest/gtest.h>

#include "settingsdb/SettingDbCodes.h"

namespace toolcli {
namespace {

using namespace oxilsettingsdb;

// oxil-settings' lines as it words them itself (PostgreSQL locations shown as
// the settings library puts them for messages: as written, the password
// masked), so that its own copy can give way to this table without a word
// changing.
TEST(StoreProblemTest, OxilSettingsWording) {
  const struct {
    const char* location;
    int code;
    const char* reason;
    const char* line;
  } cases[] = {
      {"/s/x.db", kSettingDbCannotOpen, "cannot open: no such file",
       "cannot open settings store /s/x.db (no such file): check the path and its permissions, "
       "or create the store with 'oxil-settings init /s/x.db'"},
      {"/s/x.db", kSettingDbNotSettingsDb, "",
       "/s/x.db is not a settings store: create one with 'oxil-settings init' on a new file"},
      {"/s/x.db", kSettingDbNotSettingsDb,
       "not a settings store: made by a newer release: the store's change log is at schema "
       "version 3, and this release reads up to version 2",
       "/s/x.db is a settings store made by a newer release: the store's change log is at schema "
       "version 3, and this release reads up to version 2: read it with hosts and tools of that "
       "release or a later one"},
      {"/s/x.db", kSettingDbQueryFailed, "read failed",
       "reading settings store /s/x.db failed: try again; a journal left by an interrupted write "
       "is recovered by any write, for example 'oxil-settings set'"},
      {"/s/x.db", kSettingDbTooLarge, "", "/s/x.db holds more than a reader may load"},
      {"/s/x.db", kSettingDbRefused, "busy", "settings store /s/x.db failed (busy)"},
      {"postgresql://u:secret@db.example/s", kSettingDbCannotOpen, "refused",
       "cannot open settings store postgresql://u:***@db.example/s (refused): check the server, "
       "the database, the role and its password (a password file or PGPASSWORD keeps it off the "
       "command line)"},
      {"host=db dbname=s", kSettingDbNotSettingsDb, "",
       "host=db dbname=s is not a settings store: create its tables with 'oxil-settings init' on "
       "the database"},
      {"host=db dbname=s", kSettingDbQueryFailed, "lost",
       "settings store host=db dbname=s failed (lost)"},
      {"host=db dbname=s", kSettingDbTooLarge, "",
       "host=db dbname=s holds more than a reader may load"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storeProblem(c.location, c.code, c.reason, kOxilSettingsStoreWording), c.line)
        << c.location << " code " << c.code;
  }
}

TEST(StoreProblemTest, MalformedConnectionStringsSayWhatIsWrong) {
  for (const StoreProblemWording* wording : {&kYolctlStoreWording, &kOxilSettingsStoreWording}) {
    const std::string line =
        storeProblem("host=db dbname='s", kSettingDbCannotOpen, "cannot open", *wording);
    EXPECT_NE(line.find("not a valid PostgreSQL connection string ("), std::string::npos) << line;
    EXPECT_NE(line.find("or write ./FILE"), std::string::npos) << line;
  }
}

// yolctl takes such a location for a file path, as the library does; the
// line says what it reads like.
TEST(StoreProblemTest, FilePathsThatReadLikeConnectionStringsAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"hots=db1 dbname=x", "like the connection keyword \"host\""},
      {"host=db1 dbnmae=x", nullptr},  // libpq's: a PostgreSQL string with a bad keyword
      {"'host=db1 dbname=x'", "it is in quotes"},
      {"/var/lib/oxil/settings.db", nullptr},
  };
  for (const auto& [location, look] : cases) {
    const std::string line =
        storeProblem(location, kSettingDbCannotOpen, "cannot open", kYolctlStoreWording);
    const bool named =
        line.find("is taken for the path of an SQLite file, yet") != std::string::npos;
    EXPECT_EQ(named, look != nullptr) << location << ": " << line;
    if (look != nullptr) {
      EXPECT_NE(line.find(look), std::string::npos) << location << ": " << line;
    }
  }
}

TEST(StoreProblemTest, PlaceholdersAreReadInTheTableOnly) {
  const std::string line =
      storeProblem("/s/{detail}\n.db", kSettingDbNotSettingsDb, "{store}", kYolctlStoreWording);
  EXPECT_EQ(
      line,
      "OXIL_SETTINGS_DB=/s/{detail}\\x0a.db is not a settings store (settings library code 3; "
      "{store}): point it at a store made with oxil-settings init")
      << line;
}

}  // namespace
}  // namespace toolcli
