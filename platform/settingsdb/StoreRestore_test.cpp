#include "settingsdb/StoreRestore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <thread>

#include "GroupText.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using testsupport::FixtureTree;
using testsupport::SettingsFixture;
using testsupport::sqliteValue;
using testsupport::StoreKind;
using testsupport::TempDir;

std::string readBack(const std::string& location) {
  std::unique_ptr<SettingsStore> store;
  std::list<SimGroup> groups;
  if (openSettingsStore(location, store) != kSettingDbOk || store->selectAll(groups) != 0) {
    return "(unreadable)";
  }
  return testsupport::describeGroups(groups, /*withIds=*/true);
}

constexpr char kEpoch[] = "SELECT epoch FROM tbl_setting_version";

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A settings store at `path` whose first page (the schema) is sound and
// whose last page is overwritten: only an integrity check tells.
std::string damagedStore(const std::string& path) {
  FixtureTree tree;
  for (int i = 0; i < 40; ++i) {
    tree.push_back({"/g" + std::to_string(i) + "/", {{"v", std::string(1000, 'x')}}});
  }
  SettingsFixture fixture(tree, StoreKind::kSqlite);
  std::filesystem::copy_file(fixture.location(), path);
  const long pageSize = std::stol(sqliteValue(path, "PRAGMA page_size"));
  const long pages = std::stol(sqliteValue(path, "PRAGMA page_count"));
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp((pages - 1) * pageSize);
  const std::string garbage(64, '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  return path;
}

// A store at `file`, in `journalMode`, holding the group `path` with
// k = `value`: as a release before the change log made it (the two tables
// and their index), or with the log as `oxil-settings init` adds it.
void writeStore(const std::string& file, bool logged, const std::string& journalMode,
                const std::string& path, const std::string& value) {
  ASSERT_TRUE(testsupport::sqliteExec(
      file, "PRAGMA journal_mode = " + journalMode +
                ";"
                "CREATE TABLE tbl_setting_group (id INTEGER PRIMARY KEY, name TEXT NOT NULL "
                "UNIQUE);"
                "CREATE TABLE tbl_setting_para (id INTEGER PRIMARY KEY, group_id INTEGER NOT "
                "NULL REFERENCES tbl_setting_group(id), name TEXT NOT NULL, value TEXT NOT NULL "
                "DEFAULT '');"
                "CREATE INDEX tbl_setting_para_group ON tbl_setting_para(group_id, id);"
                "INSERT INTO tbl_setting_group(name) VALUES ('" +
                path + "'); INSERT INTO tbl_setting_para(group_id, name, value) VALUES (1, 'k', '" +
                value + "');"));
  if (logged) {
    const auto writer = testsupport::openWriter(file);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
  }
}

bool hasChangeLog(const std::string& location) {
  const auto store = testsupport::openReader(location);
  return store && store->hasChangeLog();
}

TEST(StoreRestoreTest, TheStoreGetsTheBackupsContentAndANewEpochInItsOwnJournalMode) {
  SettingsFixture store({{"/old/", {{"k", "1"}}}}, StoreKind::kSqlite);
  store.exec("PRAGMA journal_mode = wal");
  SettingsFixture backup({{"/new/", {{"k", "2"}, {"j", "3"}}}, {"/more/", {}}}, StoreKind::kSqlite);
  const std::string oldEpoch = sqliteValue(store.location(), kEpoch);
  const std::string backupEpoch = sqliteValue(backup.location(), kEpoch);

  RestoreStep step = RestoreStep::kRefused;
  std::string error = "stale";
  EXPECT_EQ(restoreSettingsStore(store.location(), backup.location(), step, error), kSettingDbOk)
      << error;
  EXPECT_EQ(step, RestoreStep::kDone);
  EXPECT_EQ(error, "");
  EXPECT_EQ(readBack(store.location()), readBack(backup.location()));
  const std::string newEpoch = sqliteValue(store.location(), kEpoch);
  EXPECT_NE(newEpoch, oldEpoch);
  EXPECT_NE(newEpoch, backupEpoch);
  EXPECT_EQ(sqliteValue(store.location(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sqliteValue(store.location(), "PRAGMA integrity_check"), "ok");
}

TEST(StoreRestoreTest, EachRefusalSaysWhereItStoppedAndChangesNothing) {
  SettingsFixture store({{"/old/", {{"k", "1"}}}}, StoreKind::kSqlite);
  SettingsFixture backup({{"/new/", {{"k", "2"}}}}, StoreKind::kSqlite);
  TempDir dir;
  const std::string text = dir.path() + "/notes.txt";
  std::ofstream(text) << "[/new/]\nk = 2\n";
  const std::string foreign = dir.path() + "/foreign.db";
  ASSERT_TRUE(testsupport::sqliteExec(foreign, "CREATE TABLE t(x)"));
  const std::string link = dir.path() + "/link.db";
  ASSERT_EQ(::link(store.location().c_str(), link.c_str()), 0);
  const std::string damaged = damagedStore(dir.path() + "/damaged.db");
  const std::string before = readBack(store.location());
  const std::string pg = "host=db1 dbname=x password=s3cret";

  const struct {
    std::string store;
    std::string backup;
    RestoreStep step;
    int code;
  } cases[] = {
      {store.location(), pg, RestoreStep::kRefused, kSettingDbRefused},
      {pg, backup.location(), RestoreStep::kRefused, kSettingDbRefused},
      {store.location(), text, RestoreStep::kBackupUnusable, kSettingDbNotSettingsDb},
      {store.location(), foreign, RestoreStep::kBackupUnusable, kSettingDbNotSettingsDb},
      {store.location(), dir.path() + "/missing.db", RestoreStep::kBackupUnusable,
       kSettingDbCannotOpen},
      {foreign, backup.location(), RestoreStep::kStoreUnusable, kSettingDbNotSettingsDb},
      {dir.path() + "/missing.db", backup.location(), RestoreStep::kStoreUnusable,
       kSettingDbCannotOpen},
      {store.location(), damaged, RestoreStep::kCopyFailed, kSettingDbQueryFailed},
      {store.location(), store.location(), RestoreStep::kSameFile, kSettingDbRefused},
      {store.location(), link, RestoreStep::kSameFile, kSettingDbRefused},
  };
  for (const auto& c : cases) {
    const std::string context = c.store + " from " + c.backup;
    RestoreStep step = RestoreStep::kDone;
    std::string error;
    EXPECT_EQ(restoreSettingsStore(c.store, c.backup, step, error), c.code) << context;
    EXPECT_EQ(step, c.step) << context << ": " << error;
    EXPECT_FALSE(error.empty()) << context;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << context << ": " << error;
    EXPECT_EQ(readBack(store.location()), before) << context;
  }
  EXPECT_EQ(readBack(foreign), "(unreadable)");
  EXPECT_NE(access((dir.path() + "/missing.db").c_str(), F_OK), 0);

  RestoreStep step = RestoreStep::kDone;
  std::string error;
  restoreSettingsStore(store.location(), pg, step, error);
  EXPECT_EQ(error,
            "only SQLite stores are restored here: a PostgreSQL store is restored with the "
            "server's own tools, in one transaction, and then given a new change log epoch");
}

// The backup is only read: the same bytes afterwards and nothing beside it,
// in either journal mode. A store that keeps the change log keeps it with a
// backup made before the log; one without the log gets none.
TEST(StoreRestoreTest, TheBackupIsLeftAsItWasAndALoggedStoreKeepsItsLog) {
  const struct {
    bool storeLogged;
    bool backupLogged;
    const char* backupMode;
  } cases[] = {
      {true, true, "wal"},     {true, true, "delete"}, {true, false, "wal"},
      {true, false, "delete"}, {false, false, "wal"},  {false, true, "delete"},
  };
  for (const auto& c : cases) {
    const std::string context = std::string(c.storeLogged ? "logged" : "pre-log") + " store, " +
                                (c.backupLogged ? "logged" : "pre-log") + " " + c.backupMode +
                                " backup";
    TempDir dir;
    const std::string store = dir.path() + "/store.db";
    writeStore(store, c.storeLogged, "wal", "/old/", "1");
    const std::string backup = dir.path() + "/backup.db";
    writeStore(backup, c.backupLogged, "delete", "/new/", "2");
    // Read while in rollback mode, where a reader leaves nothing beside
    // the file; the journal mode then set by a writer, which removes its
    // -wal and -shm as it closes.
    const std::string expected = readBack(backup);
    const std::string backupEpoch = c.backupLogged ? sqliteValue(backup, kEpoch) : "";
    ASSERT_TRUE(
        testsupport::sqliteExec(backup, std::string("PRAGMA journal_mode = ") + c.backupMode))
        << context;
    ASSERT_EQ(hasChangeLog(store), c.storeLogged) << context;
    const std::string oldEpoch = c.storeLogged ? sqliteValue(store, kEpoch) : "";
    const std::string bytes = fileBytes(backup);

    RestoreStep step = RestoreStep::kRefused;
    std::string error;
    EXPECT_EQ(restoreSettingsStore(store, backup, step, error), kSettingDbOk)
        << context << ": " << error;
    EXPECT_EQ(step, RestoreStep::kDone) << context;
    EXPECT_TRUE(fileBytes(backup) == bytes) << context;
    for (const char* beside : {"-wal", "-shm", "-journal"}) {
      EXPECT_NE(access((backup + beside).c_str(), F_OK), 0) << context << ": " << beside;
    }
    EXPECT_EQ(readBack(store), expected) << context;
    EXPECT_EQ(sqliteValue(store, "PRAGMA integrity_check"), "ok") << context;
    const bool loggedNow = c.storeLogged || c.backupLogged;
    EXPECT_EQ(hasChangeLog(store), loggedNow) << context;
    if (loggedNow) {
      const std::string epoch = sqliteValue(store, kEpoch);
      EXPECT_NE(epoch, oldEpoch) << context;
      EXPECT_NE(epoch, backupEpoch) << context;
    }
  }
}

// Another program renames a good backup and a refused one (a foreign
// trigger) over the backup's path, back and forth, while restores run:
// each restore writes into the store only what it checked, so the store
// never holds the refused file, whichever one a restore's copy read.
TEST(StoreRestoreTest, ABackupSwappedUnderTheRestoreNeverPutsTheRefusedOneIntoTheStore) {
  SettingsFixture store({{"/old/", {{"k", "1"}}}}, StoreKind::kSqlite);
  SettingsFixture goodFixture({{"/good/", {{"k", "2"}}}}, StoreKind::kSqlite);
  SettingsFixture badFixture({{"/bad/", {{"k", "3"}}}}, StoreKind::kSqlite);
  badFixture.exec(
      "CREATE TRIGGER foreign_note AFTER INSERT ON tbl_setting_group BEGIN SELECT 1; END");
  TempDir dir;
  const std::string good = dir.path() + "/good.db";
  const std::string bad = dir.path() + "/bad.db";
  const std::string backup = dir.path() + "/backup.db";
  const std::string staged = dir.path() + "/staged.db";
  std::filesystem::copy_file(goodFixture.location(), good);
  std::filesystem::copy_file(badFixture.location(), bad);
  const std::string goodContent = readBack(good);
  ASSERT_EQ(::link(good.c_str(), backup.c_str()), 0);

  // Each rename puts the other file over the path at once: the path always
  // names one of the two.
  struct Swapper {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Swapper() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } swapper;
  swapper.thread = std::thread([&] {
    for (bool next = false; !swapper.stop.load(); next = !next) {
      if (::link((next ? good : bad).c_str(), staged.c_str()) == 0) {
        std::rename(staged.c_str(), backup.c_str());
      }
    }
  });
  int done = 0;
  int refused = 0;
  for (int i = 0; i < 400 && (i < 60 || done == 0 || refused == 0); ++i) {
    RestoreStep step = RestoreStep::kRefused;
    std::string error;
    const int code = restoreSettingsStore(store.location(), backup, step, error);
    const std::string context = "restore " + std::to_string(i) + ": " + error;
    if (step == RestoreStep::kDone) {
      ++done;
    } else {
      EXPECT_EQ(step, RestoreStep::kBackupUnusable) << context;
      EXPECT_EQ(code, kSettingDbNotSettingsDb) << context;
      ++refused;
    }
    ASSERT_EQ(sqliteValue(store.location(),
                          "SELECT count(*) FROM sqlite_schema WHERE name = 'foreign_note'"),
              "0")
        << context;
    ASSERT_EQ(readBack(store.location()), done > 0 ? goodContent : "1 /old/: k=1\n") << context;
  }
  EXPECT_GT(done, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace oxilsettingsdb
