// A single-threaded host on a rollback-journal store while one long write
// runs: its pages spill into the file under its lock before it commits, so
// the file changes in place while nobody can read it. That is SQLite's own
// writing, not a replacement: the connection is kept, the first lookup that
// meets the lock waits the store's bound, and the later ones answer stale
// after a brief wait, until the write ends and what it did is seen.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "SettingsFixture.h"
#include "StoreCache.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"

namespace {

using oxilsettingscache::SettingsSnapshot;
using oxilsettingscache::StoreCache;
using oxilsettingsdb::kSettingDbOk;
using oxilsettingsdb::SettingsStore;

std::string valueOf(const StoreCache::Answer& answer) {
  SettingsSnapshot::Params params;
  if (!answer.snapshot || !answer.snapshot->group("/g/", params)) return "<none>";
  return params["k"];
}

TEST(LongWriteOutageTest, OnlyTheFirstLookupWaitsTheBoundAndTheConnectionIsKept) {
  for (const bool commits : {true, false}) {
    const std::string where = commits ? "the write commits" : "the write is rolled back";
    testsupport::SettingsFixture store({{"/g/", {{"k", "0"}}}}, testsupport::StoreKind::kSqlite);
    store.exec("PRAGMA journal_mode = DELETE");
    int opens = 0;
    StoreCache cache([&](const std::string& location, std::unique_ptr<SettingsStore>& out) {
      ++opens;
      return oxilsettingsdb::openSettingsStore(location, out);
    });
    ASSERT_EQ(valueOf(cache.current(store.location())), "0") << where;
    // The long write, which holds the file's lock once its pages spill.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(store.location().c_str(), &writer), SQLITE_OK);
    const auto insert = [&](int rows) {
      const std::string sql =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(rows) +
          ") INSERT INTO tbl_setting_para(group_id, name, value) SELECT 1, 'n' || i, "
          "printf('%.500c', 'v') FROM n";
      EXPECT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(writer);
    };
    // Enough to spill: the lock is held from here on.
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA cache_size = 5; BEGIN", nullptr, nullptr, nullptr),
              SQLITE_OK);
    insert(1000);
    const auto bound = std::chrono::milliseconds(2000);  // the SQLite reader's lock wait
    // The write goes on, writing the file, for longer than the bound.
    std::atomic<bool> writing{true};
    std::thread import([&] {
      const auto begun = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - begun < bound + bound / 2) {
        insert(200);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      writing = false;
    });
    int longWaits = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    while (writing) {
      const auto begin = std::chrono::steady_clock::now();
      const StoreCache::Answer answer = cache.current(store.location());
      const auto waited = std::chrono::steady_clock::now() - begin;
      EXPECT_EQ(valueOf(answer), "0") << where << ": the last verified state";
      if (waited > bound / 4) ++longWaits;
      longest = std::max(longest, waited);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    import.join();
    // Where the file's header moved too, the change check sends one
    // lookup to the store, which waits its bound.
    EXPECT_LE(longWaits, 1) << where << ": only the first lookup that meets the lock waits";
    EXPECT_LT(longest, bound * 3) << where;
    EXPECT_EQ(opens, 1) << where << ": the connection was reopened";
    ASSERT_EQ(sqlite3_exec(writer,
                           commits ? "UPDATE tbl_setting_para SET value = '2' WHERE name = 'k'; "
                                     "COMMIT"
                                   : "ROLLBACK",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(writer);
    const std::string expected = commits ? "2" : "0";
    std::string seen;
    for (int i = 0; i < 100 && seen != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = valueOf(cache.current(store.location()));
    }
    EXPECT_EQ(seen, expected) << where;
    EXPECT_EQ(opens, 1) << where;
  }
}

}  // namespace
