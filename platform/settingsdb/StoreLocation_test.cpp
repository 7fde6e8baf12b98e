#include "settingsdb/StoreLocation.h"

#include <gtest/gtest.h>

namespace OxilSetting {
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

TEST(StoreLocationTest, MessagesNeverShowAPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://oxil:s3cret@db1:5433/settings",
       "user=oxil dbname=settings host=db1 port=5433"},
      {"postgresql://db1/settings?password=s3cret&user=oxil", "user=oxil dbname=settings host=db1"},
      {"host=db1 password='s3cret' dbname=settings", "dbname=settings host=db1"},
      {"host='/tmp/a dir' dbname=settings", "dbname=settings host='/tmp/a dir'"},
      // Every spelling libpq reads as a secret.
      {"postgresql://db1/settings?pass%77ord=s3cret&user=oxil",
       "user=oxil dbname=settings host=db1"},
      {"postgresql://db1/settings?%70assword=s3cret", "dbname=settings host=db1"},
      {"postgresql://oxil:s3%63ret@db1/settings", "user=oxil dbname=settings host=db1"},
      {"dbname='x'password=s3cret", "dbname=x"},
      {"host=db1 sslpassword=s3cret sslmode=require", "host=db1 sslmode=require"},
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
  EXPECT_EQ(scrubbedReason("a\x1b]0;title\x07"
                           "b",
                           "/var/lib/oxil/settings.db"),
            "a ]0;title b");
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
  std::unique_ptr<SettingsStore> store;
  std::string error;
  openSettingsStore("host=db1 prot=5432", store, error);
  EXPECT_NE(error.find("\"prot\""), std::string::npos) << error;
}

}  // namespace
}  // namespace OxilSetting
