#include "settingsdb/StoreLocation.h"

#include <gtest/gtest.h>

#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

TEST(StoreLocationTest, TellsConnectionStringsFromFilePaths) {
  const std::pair<const char*, StoreBackend> cases[] = {
      {"postgresql://oxil@db1/settings", StoreBackend::kPostgres},
      {"postgres://db1:5433/settings?sslmode=require", StoreBackend::kPostgres},
      {"host=db1 dbname=settings", StoreBackend::kPostgres},
      {"  dbname = settings", StoreBackend::kPostgres},
      {"service=settings", StoreBackend::kPostgres},
      // Starts like a connection string but is none: still PostgreSQL, so
      // that a typo is reported as such instead of opening a file.
      {"host=db1 bogus", StoreBackend::kPostgres},
      {"/var/lib/oxil/settings.db", StoreBackend::kSqlite},
      {"settings.db", StoreBackend::kSqlite},
      {"/data/a=b.db", StoreBackend::kSqlite},
      {"a=b.db", StoreBackend::kSqlite},
      {"./dbname=x.db", StoreBackend::kSqlite},
      {"Host=db1", StoreBackend::kSqlite},
      {"postgresql:/x", StoreBackend::kSqlite},
      {"POSTGRESQL://db1/x", StoreBackend::kSqlite},
      {"", StoreBackend::kSqlite},
  };
  for (const auto& [location, backend] : cases) {
    EXPECT_EQ(storeBackendOf(location), backend) << location;
  }
}

// A connection string is shown as it was written, in its order, its
// secrets masked.
TEST(StoreLocationTest, MessagesNeverShowAPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://oxil:s3cret@db1:5433/settings", "postgresql://oxil:***@db1:5433/settings"},
      {"postgresql://db1/settings?password=s3cret&user=oxil",
       "postgresql://db1/settings?password=***&user=oxil"},
      {"host=db1 password='s3cret' dbname=settings", "host=db1 password=*** dbname=settings"},
      {"host='/tmp/a dir' dbname=settings", "host='/tmp/a dir' dbname=settings"},
      {"dbname=settings host=db1 port=5433 user=oxil",
       "dbname=settings host=db1 port=5433 user=oxil"},
      {"  host=db1 dbname=x ", "host=db1 dbname=x"},
      {"host=db1 password=s3\\ cret dbname=x", "host=db1 password=*** dbname=x"},
      // Every spelling libpq reads as a secret.
      {"postgresql://db1/settings?pass%77ord=s3cret&user=oxil",
       "postgresql://db1/settings?pass%77ord=***&user=oxil"},
      {"postgresql://db1/settings?%70assword=s3cret", "postgresql://db1/settings?%70assword=***"},
      {"postgresql://oxil:s3%63ret@db1/settings", "postgresql://oxil:***@db1/settings"},
      {"dbname='x'password=s3cret", "dbname='x'password=***"},
      {"host=db1 sslpassword=s3cret sslmode=require", "host=db1 sslpassword=*** sslmode=require"},
      {"host=db1 password=s3cret bogus", "(malformed PostgreSQL connection string)"},
      {"postgresql://oxil:s3cret@db1/settings?bogus=1", "(malformed PostgreSQL connection string)"},
      {"/var/lib/oxil/settings.db", "/var/lib/oxil/settings.db"},
  };
  for (const auto& [location, shown] : cases) {
    EXPECT_EQ(locationForMessages(location), shown) << location;
  }
}

TEST(StoreLocationTest, ReasonsLoseEverySecretAndStayOnOneLine) {
  const char* const locations[] = {
      "host=db1 password=s3cret",
      "postgresql://oxil:s3cret@db1/settings",
      "postgresql://db1/settings?pass%77ord=s3cret",
      "postgresql://db1/settings?%70assword=s3cret",
      "dbname='x'password=s3cret",
      "host=db1 sslpassword=s3cret",
  };
  for (const char* location : locations) {
    EXPECT_EQ(scrubbedReason("FATAL:  password \"s3cret\" is wrong\n\tDETAIL:\tnone\r\n", location),
              "FATAL:  password \"***\" is wrong; DETAIL: none")
        << location;
  }
  // A short password's letters inside other words are no password: masking
  // them would spell it out.
  setenv("PGPASSWORD", "e", 1);
  const std::pair<const char*, const char*> words[] = {
      {"connection to server at \"db1\" failed: timeout expired",
       "connection to server at \"db1\" failed: timeout expired"},
      {"password \"e\" is wrong", "password \"***\" is wrong"},
      {"PGPASSWORD=e given", "PGPASSWORD=*** given"},
      {"user 'e' and \"e\"", "user '***' and \"***\""},
  };
  for (const auto& [reason, scrubbed] : words) {
    EXPECT_EQ(scrubbedReason(reason, "host=db1 dbname=x"), scrubbed) << reason;
  }
  unsetenv("PGPASSWORD");
  EXPECT_EQ(scrubbedReason("timeout expired", "host=db1 password=x dbname=y"), "timeout expired");
  EXPECT_EQ(scrubbedReason("a\x1b]0;title\x07"
                           "b",
                           "/var/lib/oxil/settings.db"),
            "a ]0;title b");
}

// Slips that make a location a file path, where libpq cannot say where the
// password is: the messages must still not show it.
TEST(StoreLocationTest, SlipsTakenForFilePathsShowNoPassword) {
  const char* const slips[] = {
      "hots=db1 password=s3cret dbname=x",
      "HOST=db1 PASSWORD=s3cret",
      "Host=db1 Password = 's3cret with blanks' dbname=x",
      "hots=db1 password=\"s3cret\"",
      "'host=db1 password=s3cret'",
      "\"host=db1 password=s3cret dbname=x\"",
      "Postgresql://oxil:s3cret@db1/x",
      "postgresql:/oxil:s3cret@db1/x",
      "postgresql:oxil:s3cret@db1",
      "POSTGRES://db1/x?user=oxil&password=s3cret&sslmode=require",
      "Postgresql://db1/x?pass%77ord=s3cret",
      "Postgresql://oxil:s3cr@t@db1/x",
      "Host=db1 sslpassword=s3cret",
      "hots =db1 PGPASSWORD=s3cret",
      "/data/oxil:s3cret@db1",
  };
  for (const char* slip : slips) {
    ASSERT_EQ(storeBackendOf(slip), StoreBackend::kSqlite) << slip;
    const std::string shown = locationForMessages(slip);
    EXPECT_EQ(shown.find("s3cr"), std::string::npos) << slip << " -> " << shown;
    EXPECT_NE(shown.find("db1"), std::string::npos) << slip << " -> " << shown;
    const std::string reason =
        scrubbedReason(std::string("unable to open database file: ") + slip, slip);
    EXPECT_EQ(reason.find("s3cr"), std::string::npos) << slip << " -> " << reason;
  }
}

TEST(StoreLocationTest, ScrubberKeepsWhatIsNoPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/lib/oxil/settings.db", "/var/lib/oxil/settings.db"},
      {"/data/a=b.db", "/data/a=b.db"},
      {"host=db1 password=s3cret dbname=x", "host=db1 password=*** dbname=x"},
      {"password = 'a b' port=1", "password = *** port=1"},
      {"x?user=u&password=s3cret&port=1", "x?user=u&password=***&port=1"},
      {"postgresql://oxil:s3cret@db1:5432/x", "postgresql://oxil:***@db1:5432/x"},
      {"postgresql://oxil@db1:5432/x", "postgresql://oxil@db1:5432/x"},
      {"a \"password\" is wrong", "a \"password\" is wrong"},
      {"pass word=x", "pass word=x"},
      {"host=db1 passfile=/home/oxil/.pgpass", "host=db1 passfile=/home/oxil/.pgpass"},
      {"", ""},
  };
  for (const auto& [text, scrubbed] : cases) EXPECT_EQ(withoutPasswords(text), scrubbed) << text;
  // A password key inside what reads as another key's value, each way round.
  for (const char* nested : {"pwd='x password='a b s3cret c'", "pwd=password='a b s3cret c'",
                             "x://y:s3cret@h u@v", "u:s3cret@hx://y@z"}) {
    EXPECT_EQ(withoutPasswords(nested).find("s3cret"), std::string::npos) << nested;
  }
}

TEST(StoreLocationTest, FilePathsThatReadLikeConnectionStringsAreNamed) {
  const std::pair<const char*, bool> cases[] = {
      {"hots=db1 dbname=x", true},
      {"HOST=db1", true},
      {"Dbnmae=x", true},
      {"usr = oxil", true},
      {"x=1 y=2", true},
      {"'host=db1'", true},
      {"\"settings.db\"", true},
      {"Postgresql://db1/x", true},
      {"postgresql:/db1/x", true},
      {"POSTGRES:db1", true},
      {"/data/oxil:pw@db1", true},
      {"/var/lib/oxil/settings.db", false},
      {"settings.db", false},
      {"a=b.db", false},
      {"/data/a=b.db", false},
      {"./dbname=x.db", false},
      {"./HOST=db1", false},
      {"/data/postgres:1.db", false},
      {"postgres_copy.db", false},
      {"backup@2024.db", false},
      {"", false},
  };
  for (const auto& [path, looks] : cases) {
    EXPECT_EQ(!connectionStringLook(path).empty(), looks)
        << path << ": " << connectionStringLook(path);
  }
}

TEST(StoreLocationTest, MalformedStringsAreExplainedWithoutTheirText) {
  struct Case {
    const char* location;
    const char* says;  // "" when libpq reads it
  };
  const Case cases[] = {
      {"host=db1 prot=5432", "unknown keyword \"prot\" (did you mean \"port\"?)"},
      {"postgresql://db1/x?sslmod=require",
       "unknown keyword \"sslmod\" (did you mean \"sslmode\"?)"},
      {"host=db1 password=my s3cretword=x", "an unknown keyword (not shown"},
      {"host=db1 password=my s3cret", "a word without '='"},
      {"host=db1 password='s3cret", "without its closing quote"},
      {"postgresql://u:s3%zzcret@db1/x", "%-escape"},
      {"host=db1 port=5432", ""},
  };
  for (const Case& c : cases) {
    const std::string problem = connectionStringProblem(c.location);
    if (*c.says == '\0') {
      EXPECT_EQ(problem, "") << c.location;
    } else {
      EXPECT_NE(problem.find(c.says), std::string::npos) << c.location << ": " << problem;
    }
    EXPECT_EQ(problem.find("s3cret"), std::string::npos) << c.location << ": " << problem;
  }
}

TEST(StoreLocationTest, OpenFailuresSayWhyWithoutThePassword) {
  // Nothing listens on this socket folder: the connection fails at once.
  for (const char* location : {"host=/nonexistent/socket/dir dbname=x user=u password=s3cret",
                               "postgresql://u:s3cret@%2Fnonexistent%2Fsocket%2Fdir/x",
                               "host=db1 password=s3cret bogus", "host=db1 prot=5432"}) {
    std::unique_ptr<SettingsStore> store;
    std::string error;
    EXPECT_EQ(openSettingsStore(location, store, error), 2) << location;
    EXPECT_FALSE(store) << location;
    EXPECT_FALSE(error.empty()) << location;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    // libpq's own texts span lines and hold tabs.
    EXPECT_EQ(error.find_first_of("\n\t\r"), std::string::npos) << error;
  }
  // Slips that make it a file: the file's reasons lose the password too.
  for (const char* slip : {"/nonexistent/hots=db1 password=s3cret", "/nonexistent/u:s3cret@db1"}) {
    std::unique_ptr<SettingsStore> store;
    std::string error;
    EXPECT_EQ(openSettingsStore(slip, store, error), 2) << slip;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    std::unique_ptr<SettingsWriter> writer;
    EXPECT_EQ(openSettingsWriter(slip, true, writer, error), 2) << slip;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
  std::unique_ptr<SettingsStore> store;
  std::string error;
  openSettingsStore("host=db1 prot=5432", store, error);
  EXPECT_NE(error.find("\"prot\""), std::string::npos) << error;
}

}  // namespace
}  // namespace oxilsettingsdb
