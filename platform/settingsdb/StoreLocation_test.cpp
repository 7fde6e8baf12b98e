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
      {"host=db1 password=s3cret bogus", "(malformed PostgreSQL connection string)"},
      {"postgresql://oxil:s3cret@db1/settings?bogus=1", "(malformed PostgreSQL connection string)"},
      {"/var/lib/oxil/settings.db", "/var/lib/oxil/settings.db"},
  };
  for (const auto& [location, shown] : cases) {
    EXPECT_EQ(locationForMessages(location), shown) << location;
  }
}

TEST(StoreLocationTest, OpenFailuresSayWhyWithoutThePassword) {
  // Nothing listens on this socket folder: the connection fails at once.
  for (const char* location : {"host=/nonexistent/socket/dir dbname=x user=u password=s3cret",
                               "postgresql://u:s3cret@%2Fnonexistent%2Fsocket%2Fdir/x",
                               "host=db1 password=s3cret bogus"}) {
    std::unique_ptr<SettingsStore> store;
    std::string error;
    EXPECT_EQ(openSettingsStore(location, store, error), 2) << location;
    EXPECT_FALSE(store) << location;
    EXPECT_FALSE(error.empty()) << location;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace OxilSetting
