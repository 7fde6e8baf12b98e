// The listing and the lookup on a store that fails: bad files, a writer's
// lock, a store deleted or replaced under the cache, and I/O errors at every
// open, read and lock. Each call must give its documented result (0 with the
// right answer, or -1), never crash or hang, and leave no descriptor open.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "CoutCapture.h"
#include "FaultyVfs.h"
#include "OpenDescriptors.h"
#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

namespace {

using faults::VfsCall;

using testsupport::openDescriptors;

// The listing's diagnostic line goes to standard output; keep it from the log.
using QuietCout = testsupport::CoutCapture;
int listCount(std::size_t* count = nullptr) {
  std::list<ServiceTypeInfo> records;
  QuietCout quiet;
  const int result = get_svcinfo(&records);
  if (count) *count = records.size();
  return result;
}

struct Lookup {
  int result;
  std::uint16_t agentId;
  std::uint16_t moduleId;
};

Lookup lookupAlarm() {
  Lookup out{0, 999, 999};
  out.result = get_svcinfo_new("alarm", &out.agentId, &out.moduleId);
  return out;
}

class StoreFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { faults::installFaultyVfs(); }
  void TearDown() override { faults::disarmVfsFault(); }
};

TEST_F(StoreFaultsTest, BadFilesGiveMinusOneForBothCalls) {
  testsupport::TempDir dir;
  const std::string empty = dir.path() + "/empty.db";
  std::ofstream(empty).flush();
  const std::string garbage = dir.path() + "/garbage.db";
  std::ofstream(garbage) << std::string(8192, '\x5a');
  testsupport::SettingsFixture truncated(testsupport::sampleTree());
  std::filesystem::resize_file(truncated.location(), 1000);
  testsupport::SettingsFixture foreign({});
  foreign.exec("DROP TABLE tbl_setting_group; CREATE TABLE tbl_setting_group(other TEXT);");
  // Files that must neither hang a call (a FIFO blocks an open for reading)
  // nor be trusted (a view or generated column can make a read endless or
  // huge; a trigger is not the store's own).
  const std::string fifo = dir.path() + "/fifo.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testsupport::SettingsFixture view(testsupport::sampleTree(), testsupport::StoreKind::kSqlite);
  view.exec(
      "DROP TABLE tbl_setting_para; CREATE VIEW tbl_setting_para AS WITH RECURSIVE "
      "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
      "SELECT i AS id, 1 AS group_id, 'svctype' AS name, 'x' AS value FROM n");
  testsupport::SettingsFixture generated(testsupport::sampleTree(),
                                         testsupport::StoreKind::kSqlite);
  generated.exec("ALTER TABLE tbl_setting_para ADD COLUMN big TEXT AS (zeroblob(100000000))");
  testsupport::SettingsFixture triggered(testsupport::sampleTree(),
                                         testsupport::StoreKind::kSqlite);
  triggered.exec("CREATE TRIGGER t AFTER UPDATE ON tbl_setting_para BEGIN SELECT 1; END");
  const std::string cases[] = {dir.path() + "/missing.db",
                               empty,
                               garbage,
                               truncated.location(),
                               foreign.location(),
                               dir.path(),
                               fifo,
                               view.location(),
                               generated.location(),
                               triggered.location()};
  const int fds = openDescriptors();
  for (const std::string& file : cases) {
    setenv("OXIL_SETTINGS_DB", file.c_str(), 1);
    EXPECT_EQ(listCount(), -1) << file;
    const Lookup got = lookupAlarm();
    EXPECT_EQ(got.result, -1) << file;
    EXPECT_EQ(got.agentId, 999) << file;
  }
  EXPECT_EQ(openDescriptors(), fds);
}

// The listing waits its bound for the lock and fails; the lookup's change
// check takes no lock and answers from the last committed state.
TEST_F(StoreFaultsTest, AWritersLockFailsTheListingButNotTheLookup) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  ASSERT_EQ(lookupAlarm().result, 0);  // the cache holds the store now
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store.location().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "BEGIN EXCLUSIVE; UPDATE tbl_setting_para SET value = '13' "
                         "WHERE name = 'agentid' AND value = '12';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    QuietCout quiet;
    std::list<ServiceTypeInfo> records;
    EXPECT_EQ(get_svcinfo(&records), -1);
    EXPECT_EQ(quiet.text(), "YolConfig::getSvcTypeInfo() fail to init DBAPI.7\n");
  }
  const Lookup during = lookupAlarm();
  EXPECT_EQ(during.result, 0);
  EXPECT_EQ(during.agentId, 12);
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // Once the writer is done, both read its change.
  EXPECT_EQ(listCount(), 0);
  const Lookup got = lookupAlarm();
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.agentId, 13);
}

TEST_F(StoreFaultsTest, StoreDeletedOrReplacedUnderTheCache) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  ASSERT_EQ(lookupAlarm().result, 0);
  std::filesystem::remove(store.location());
  EXPECT_EQ(lookupAlarm().result, -1);
  EXPECT_EQ(listCount(), -1);

  // A new file in its place, with other ids.
  testsupport::FixtureTree tree = testsupport::sampleTree();
  for (auto& group : tree) {
    for (auto& [name, value] : group.entries) {
      if (name == "agentid" && value == "12") value = "44";
    }
  }
  testsupport::SettingsFixture replacement(tree);
  std::filesystem::rename(replacement.location(), store.location());
  const Lookup got = lookupAlarm();
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.agentId, 44);
  EXPECT_EQ(listCount(), 0);
}

TEST_F(StoreFaultsTest, IoErrorsAtEveryOpenReadAndLock) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  std::size_t fullCount = 0;
  ASSERT_EQ(listCount(&fullCount), 0);
  ASSERT_EQ(lookupAlarm().result, 0);
  const int fds = openDescriptors();
  int injected = 0;
  for (const VfsCall call : {VfsCall::kOpen, VfsCall::kRead, VfsCall::kLock}) {
    for (const bool persistent : {false, true}) {
      for (int n = 1;; ++n) {
        std::ostringstream where;
        where << "call " << static_cast<int>(call) << (persistent ? " from " : " at ") << n;
        // Listing and lookup in turn, so that the lookup meets the fault with
        // a warm cache and the listing with a fresh connection.
        faults::armVfsFault(call, n, persistent);
        std::size_t count = 0;
        const int listed = listCount(&count);
        const Lookup got = lookupAlarm();
        const bool struck = faults::vfsFaultStruck();
        faults::disarmVfsFault();
        EXPECT_TRUE(listed == 0 || listed == -1) << where.str();
        if (listed == 0) {
          EXPECT_EQ(count, fullCount) << where.str();
        }
        EXPECT_TRUE(got.result == 0 || got.result == -1) << where.str();
        if (got.result == 0) {
          EXPECT_EQ(got.agentId, 12) << where.str();
          EXPECT_EQ(got.moduleId, 3) << where.str();
        } else {
          EXPECT_EQ(got.agentId, 999) << where.str();
        }
        // Healthy again: both work, and no descriptor stayed behind.
        EXPECT_EQ(listCount(), 0) << where.str();
        EXPECT_EQ(lookupAlarm().result, 0) << where.str();
        EXPECT_EQ(openDescriptors(), fds) << where.str();
        if (!struck) break;
        ++injected;
        if (HasFailure()) return;
      }
    }
  }
  std::printf("%d I/O faults injected\n", injected);
  EXPECT_GT(injected, 10);
}

}  // namespace
