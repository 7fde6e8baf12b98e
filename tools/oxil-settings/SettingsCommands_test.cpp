/*
 * Runs the commands in-process with string streams for their output, and checks exit status,
 * message text and files on disk. Both tests feed in mistyped PostgreSQL connection strings, which
 * are then taken for file names, and check that no password in them reaches a message.
 */
#include "SettingsCommands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "SettingsFixture.h"

namespace oxilsettings {
namespace {

// Slips that make a connection string a file name: init names the slip and
// creates nothing, unless told to.
TEST(SettingsCommandsTest, InitRefusesANewFileNamedLikeAConnectionString) {
  testsupport::TempDir dir;
  // The slips are relative names, so a file created by mistake would land in the temporary folder,
  // where access() below looks for it.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const char* const slips[] = {
      "hots=db1 dbname=x",   "HOST=db1 dbname=x",
      "Postgresql://db1/x",  "postgresql:/db1/x",
      "'host=db1 dbname=x'", "\"host=db1 dbname=x\"",
      "oxil:s3cret@db1",     "Hots = db1 dbnmae=x password=s3cret",
  };
  for (const char* slip : slips) {
    std::ostringstream err;
    EXPECT_EQ(initCommand(slip, false, err), kToolFailed) << slip;
    EXPECT_NE(err.str().find("reads like a mistyped PostgreSQL connection string"),
              std::string::npos)
        << slip << ": " << err.str();
    EXPECT_EQ(err.str().find("s3cret"), std::string::npos) << slip << ": " << err.str();
    EXPECT_NE(access(slip, F_OK), 0) << slip << " was created";
  }
  // A '=' alone does not make a name suspicious, and a leading "./" marks HOST=db1 as a path.
  for (const char* plain : {"settings.db", "a=b.db", "./HOST=db1"}) {
    std::ostringstream err;
    EXPECT_EQ(initCommand(plain, false, err), kToolOk) << plain << ": " << err.str();
  }
  std::ostringstream err;
  EXPECT_EQ(initCommand("HOST=db1", true, err), kToolOk) << err.str();
  EXPECT_EQ(access("HOST=db1", F_OK), 0);
}

TEST(SettingsCommandsTest, NoFailureShowsThePasswordOfAMistypedLocation) {
  testsupport::TempDir dir;
  // This folder is not created, so the file locations below it cannot be opened and each command
  // has to report a failure.
  const std::string folder = dir.path() + "/missing";
  const std::string slips[] = {
      folder + "/hots=db1 password=s3cret",
      folder + "/x?user=oxil&PASSWORD='s3 cret'",
      "Postgresql://oxil:s3cret@" + folder + "/x",
  };
  for (const std::string& slip : slips) {
    std::ostringstream err, out;
    EXPECT_EQ(exportCommand(slip, out, err), kToolFailed) << slip;
    EXPECT_EQ(setCommand(slip, "/g/", "n", "v", false, err), kToolFailed) << slip;
    EXPECT_EQ(restoreCommand(slip, slip, err), kToolFailed) << slip;
    // Without this, a command that printed nothing would pass the password check below.
    EXPECT_FALSE(err.str().empty()) << slip;
    // Searches for "s3" because one password is 's3 cret': masking that stopped at the blank or
    // left a first part standing would still be noticed.
    EXPECT_EQ(err.str().find("s3"), std::string::npos) << slip << ": " << err.str();
  }
}

}  // namespace
}  // namespace oxilsettings
