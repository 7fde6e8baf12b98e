// The cache's snapshot kept by change sets against a real store, SQLite or
// PostgreSQL as the run says (SettingsFixture.h): after each of many random
// commits (through the writer's connection and the plain shell, sqlite3 or
// psql: values, entries added, moved and deleted, groups renamed, added and
// deleted) it answers every path as a whole load of the same store does; and
// where the log cannot account for the changes (a new epoch, the pruning
// horizon passed, a TRUNCATE on PostgreSQL) it falls back to a whole load
// with the same result.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "PgCluster.h"
#include "SettingsFixture.h"
#include "SettingsSnapshot.h"
#include "SnapshotRows.h"
#include "StoreCache.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingscache {

using oxilsettingsdb::kSettingDbOk;
using oxilsettingsdb::openSettingsStore;
using oxilsettingsdb::openSettingsWriter;
using oxilsettingsdb::SettingsStore;
using oxilsettingsdb::SettingsWriter;
using oxilsettingsdb::StoreLoad;
using oxilsettingsdb::StoreRowSink;
namespace {

using testsupport::FixtureTree;
using testsupport::SettingsFixture;

// How the cache loaded, counted on the connections it opened.
struct Loads {
  int whole = 0;     // loadAll()
  int changes = 0;   // loadChangesSince() that gave a change set
  int fellBack = 0;  // loadChangesSince() that gave the whole tree
  std::vector<oxilsettingsdb::FullLoadReason> reasons;  // of those, in order
};

// Counts the loads; every other call goes straight to the store.
class CountingStore final : public oxilsettingsdb::SettingsStoreWrapper {
 public:
  CountingStore(std::unique_ptr<SettingsStore> store, Loads& loads)
      : SettingsStoreWrapper(std::move(store)), loads_(loads) {}
  int loadAll(StoreRowSink& sink, StoreLoad& load) override {
    ++loads_.whole;
    return SettingsStoreWrapper::loadAll(sink, load);
  }
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override {
    const int code = SettingsStoreWrapper::loadChangesSince(epoch, since, sink, load);
    ++(load.full ? loads_.fellBack : loads_.changes);
    if (load.full) loads_.reasons.push_back(load.reason);
    return code;
  }

 private:
  // Held by reference, so the counters must outlive the stores. The test declares them before the
  // cache, which is therefore destroyed first.
  Loads& loads_;
};

// Opens as the cache does, counting each connection's loads in `loads`.
StoreCache::Opener countingOpener(Loads& loads) {
  return [&loads](const std::string& location, std::unique_ptr<SettingsStore>& out) {
    std::unique_ptr<SettingsStore> opened;
    const int code = openSettingsStore(location, opened);
    if (code == kSettingDbOk) out = std::make_unique<CountingStore>(std::move(opened), loads);
    return code;
  };
}

std::string describe(bool found, const SettingsSnapshot::Params& params) {
  // A missing group gives (none) and a group without entries gives an empty text, so the
  // comparison keeps the two apart. Two entries read like agentid=1;agenthandle=101; in the map's
  // own order.
  if (!found) return "(none)";
  std::ostringstream out;
  for (const auto& [name, value] : params) out << name << '=' << value << ';';
  return out.str();
}

// The store as a fresh connection's whole load has it.
std::shared_ptr<const SettingsSnapshot> wholeLoad(const std::string& location) {
  std::unique_ptr<SettingsStore> store;
  if (openSettingsStore(location, store) != kSettingDbOk) return nullptr;
  SnapshotRows rows;
  StoreLoad load;
  if (store->loadAll(rows, load) != kSettingDbOk) return nullptr;
  return SettingsSnapshot::build(rows);
}

// Every path of `paths` answers alike in both; the first difference.
std::string difference(const SettingsSnapshot& kept, const SettingsSnapshot& whole,
                       const std::set<std::string>& paths) {
  for (const std::string& path : paths) {
    // Both kinds of answer are compared for a path: the group's own entries, and the service
    // answer, which is looked up separately and could be out of date while the group itself is
    // right.
    SettingsSnapshot::Params a, b;
    const bool fa = kept.group(path, a);
    const bool fb = whole.group(path, b);
    if (describe(fa, a) != describe(fb, b))
      return path + ": " + describe(fa, a) + " / " + describe(fb, b);
    const bool sa = kept.serviceInfo(path, a);
    const bool sb = whole.serviceInfo(path, b);
    if (describe(sa, a) != describe(sb, b))
      return path + " (service): " + describe(sa, a) + " / " + describe(sb, b);
  }
  // The paths cover only groups the test knows of. The count also catches a group kept or lost
  // under some other path.
  if (kept.groupCount() != whole.groupCount()) return "group counts differ";
  return "";
}

// Makes 120 services shared among 6 agents, 126 groups in all. For example svc7 has svcagent ag1
// and moduleid 7, and ag1 has agentid 1 and agenthandle 101. Twenty services share each agent, so
// a change to one agent group concerns many services.
FixtureTree startingTree() {
  FixtureTree tree;
  for (int i = 0; i < 120; ++i) {
    tree.push_back({"/oxil/sac/services/svc" + std::to_string(i) + "/",
                    {{"svcagent", "ag" + std::to_string(i % 6)}, {"moduleid", std::to_string(i)}}});
  }
  for (int a = 0; a < 6; ++a) {
    tree.push_back({"/oxil/agents/ag" + std::to_string(a) + "/",
                    {{"agentid", std::to_string(a)}, {"agenthandle", std::to_string(100 + a)}}});
  }
  return tree;
}

TEST(ChangeSetsTest, AKeptSnapshotAnswersAsAWholeLoadAfterRandomCommits) {
  const bool pg = testsupport::defaultStoreKind() == testsupport::StoreKind::kPostgres;
  // Every lookup asks the server, so that the next one after a commit sees it.
  if (pg) setenv("OXIL_SETTINGS_FRESHNESS", "strict", 1);
  SettingsFixture store(startingTree());
  Loads loads;
  StoreCache cache(countingOpener(loads));
  ASSERT_TRUE(cache.current(store.location()).snapshot);
  ASSERT_EQ(loads.whole, 1);

  std::mt19937 random(11);
  auto pick = [&](int n) { return std::to_string(random() % static_cast<unsigned>(n)); };
  const char* const kNames[] = {"svcagent", "moduleid", "agentid", "agenthandle", "x"};
  auto name = [&] { return std::string(kNames[random() % 5]); };
  auto aPara = [] {
    return std::string("(SELECT id FROM tbl_setting_para ORDER BY random() LIMIT 1)");
  };
  auto aGroup = [] {
    return std::string("(SELECT id FROM tbl_setting_group ORDER BY random() LIMIT 1)");
  };
  std::set<std::string> paths = {"/absent/", "/oxil/agents/ag9/"};
  for (const auto& group : startingTree()) paths.insert(group.path);
  auto newPath = [&] {
    const std::string path = random() % 2 ? "/n" + pick(100000) + "/ag" + pick(8) + "/"
                                          : "/oxil/sac/services/new" + pick(100000) + "/";
    paths.insert(path);
    return path;
  };
  auto check = [&](const std::string& context) {
    const StoreCache::Answer answer = cache.current(store.location());
    ASSERT_TRUE(answer.snapshot) << context;
    ASSERT_FALSE(answer.stale) << context;
    const auto whole = wholeLoad(store.location());
    ASSERT_TRUE(whole) << context;
    ASSERT_EQ(difference(*answer.snapshot, *whole, paths), "") << context;
  };

  for (int step = 0; step < 80; ++step) {
    std::string sql = "BEGIN;";
    for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
      switch (random() % 7) {
        case 0:
          sql +=
              "UPDATE tbl_setting_para SET value = '" + pick(6) + "' WHERE id = " + aPara() + ";";
          break;
        case 1:
          sql += "INSERT INTO tbl_setting_para(group_id, name, value) SELECT id, '" + name() +
                 "', 'ag" + pick(8) + "' FROM tbl_setting_group ORDER BY random() LIMIT 1;";
          break;
        case 2:
          sql += "DELETE FROM tbl_setting_para WHERE id = " + aPara() + ";";
          break;
        case 3:
          sql += "UPDATE tbl_setting_group SET name = '" + newPath() + "' WHERE id = " + aGroup() +
                 ";";
          break;
        case 4: {
          const std::string id = std::to_string(1 + random() % 140);
          sql += "DELETE FROM tbl_setting_para WHERE group_id = " + id +
                 "; DELETE FROM tbl_setting_group WHERE id = " + id + ";";
          break;
        }
        case 5:
          if (pg) {
            sql += "WITH g AS (INSERT INTO tbl_setting_group(name) VALUES ('" + newPath() +
                   "') RETURNING id) INSERT INTO tbl_setting_para(group_id, name, value) "
                   "SELECT id, '" +
                   name() + "', 'ag" + pick(8) + "' FROM g;";
          } else {
            sql += "INSERT INTO tbl_setting_group(name) VALUES ('" + newPath() +
                   "'); INSERT INTO tbl_setting_para(group_id, name, value) VALUES "
                   "(last_insert_rowid(), '" +
                   name() + "', 'ag" + pick(8) + "');";
          }
          break;
        default:
          sql +=
              "UPDATE tbl_setting_para SET group_id = " + aGroup() + " WHERE id = " + aPara() + ";";
          break;
      }
    }
    sql += "COMMIT;";
    const std::string context = "step " + std::to_string(step) + ": " + sql;
    if (step % 4 == 0 && pg) {
      ASSERT_EQ(testsupport::PgCluster::instance().psql(store.writerLocation(), sql), 0) << context;
    } else if (step % 4 == 0) {
      const std::string command = "sqlite3 '" + store.location() + "' \"" + sql + "\"";
      ASSERT_EQ(std::system(command.c_str()), 0) << context;
    } else {
      store.exec(sql);
    }
    check(context);
  }
  EXPECT_EQ(loads.whole, 1) << "every commit taken as a change set";
  EXPECT_GE(loads.changes, 60) << "commits that changed nothing need no load";
  EXPECT_EQ(loads.fellBack, 0);

  // A new epoch (a restore): the whole tree.
  {
    std::unique_ptr<SettingsWriter> writer;
    std::string error;
    ASSERT_EQ(openSettingsWriter(store.writerLocation(), false, writer, error), 0) << error;
    ASSERT_EQ(writer->renewChangeLogEpoch(), 0) << writer->lastError();
  }
  store.exec("UPDATE tbl_setting_para SET value = 'renewed' WHERE id = " + aPara());
  check("after a new epoch");
  EXPECT_EQ(loads.fellBack, 1);

  // Past the pruning horizon in one commit: the whole tree again.
  if (pg) {
    // A version a statement there.
    store.exec(
        "DO $$ BEGIN FOR i IN 1..11000 LOOP UPDATE tbl_setting_para SET value = value "
        "WHERE id = (SELECT min(id) FROM tbl_setting_para); END LOOP; END $$");
  } else {
    // A version a row here.
    store.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 11000) "
        "INSERT INTO tbl_setting_para(group_id, name, value) SELECT " +
        aGroup() + ", 'bulk' || i, i FROM n");
  }
  check("past the horizon");
  EXPECT_EQ(loads.fellBack, 2);
  const int changes = loads.changes;
  store.exec("UPDATE tbl_setting_para SET value = 'after' WHERE id = " + aPara());
  check("after the horizon");
  EXPECT_EQ(loads.fellBack, 2);
  EXPECT_EQ(loads.changes, changes + 1) << "a change set again";
  EXPECT_EQ(loads.whole, 1) << "on the same connection throughout";

  if (pg) {
    // A TRUNCATE logs no group: the whole tree.
    store.exec(
        "BEGIN; TRUNCATE tbl_setting_para, tbl_setting_group; "
        "INSERT INTO tbl_setting_group(id, name) VALUES (1, '/oxil/agents/ag1/'); "
        "INSERT INTO tbl_setting_para(id, group_id, name, value) VALUES "
        "(1, 1, 'agentid', '5'); COMMIT;");
    check("after a TRUNCATE");
    EXPECT_EQ(loads.fellBack, 3);
  }
}

// Runs the plain sqlite3 shell on `file`, each argument a command or SQL.
void shell(const std::string& file, const std::vector<std::string>& commands) {
  std::string line = "sqlite3 -bail '" + file + "'";
  for (const std::string& c : commands) line += " \"" + c + "\"";
  line += " > /dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

void init(const std::string& location) {
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(location, false, writer, error), kSettingDbOk) << error;
  ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
}

// The tree as the rows say, read by a plain connection and held in plain
// maps: what the cache's answers and the listing are checked against,
// rather than against the same code's whole load.
struct PlainRows {
  std::map<std::int64_t, std::string> groups;                                          // by id
  std::map<std::int64_t, std::tuple<std::int64_t, std::string, std::string>> entries;  // by id

  static PlainRows of(const std::string& file) {
    PlainRows rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const auto text = [](sqlite3_stmt* stmt, int column) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(t != nullptr ? t : "");
    };
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, name FROM tbl_setting_group", -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.groups[sqlite3_column_int64(stmt, 0)] = text(stmt, 1);
    }
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, group_id, name, value FROM tbl_setting_para", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.entries[sqlite3_column_int64(stmt, 0)] = {sqlite3_column_int64(stmt, 1), text(stmt, 2),
                                                     text(stmt, 3)};
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  // A group's entries as a lookup answers them: of two of one name the one
  // of the higher id. Paths are unique in the table.
  bool group(const std::string& path, SettingsSnapshot::Params& out) const {
    for (const auto& [id, p] : groups) {
      if (p != path) continue;
      out.clear();
      for (const auto& [entry, e] : entries) {
        if (std::get<0>(e) == id) out[std::get<1>(e)] = std::get<2>(e);
      }
      return true;
    }
    return false;
  }

  // The listing's rows: each group in id order, its entries in id order.
  std::string listing() const {
    std::ostringstream out;
    for (const auto& [id, path] : groups) {
      out << id << ' ' << path << ':';
      for (const auto& [entry, e] : entries) {
        if (std::get<0>(e) == id) out << ' ' << std::get<1>(e) << '=' << std::get<2>(e);
      }
      out << '\n';
    }
    return out.str();
  }
};

std::string listingOf(SettingsStore& store) {
  std::list<SimGroup> groups;
  if (store.selectAll(groups) != kSettingDbOk) return "<failed: " + store.lastError() + ">";
  std::ostringstream out;
  for (const SimGroup& group : groups) {
    out << group.groupId << ' ' << group.groupPath << ':';
    for (const SimPara& para : group.params) out << ' ' << para.name << '=' << para.value;
    out << '\n';
  }
  return out.str();
}

// Many random commits on an SQLite store, REPLACE among them, in both
// journal modes: a host that looks up after each, and one that sleeps
// through hundreds at a time, answer every path as the plain rows say and
// as a whole load does, the awake one on change sets only, across the
// overlay's merges; a listing on a kept connection reads the rows exactly.
TEST(ChangeSetsTest, HostsAwakeAndAsleepFollowRandomCommitsWithReplaceAsThePlainRowsSay) {
  if (testsupport::defaultStoreKind() != testsupport::StoreKind::kSqlite) {
    GTEST_SKIP() << "SQLite's own write paths: the SQLite run has them";
  }
  for (const char* mode : {"WAL", "DELETE"}) {
    SettingsFixture store(startingTree(), testsupport::StoreKind::kSqlite);
    store.exec(std::string("PRAGMA journal_mode = ") + mode);
    Loads loads;
    Loads asleepLoads;
    StoreCache awake(countingOpener(loads));
    StoreCache asleep(countingOpener(asleepLoads));
    ASSERT_TRUE(awake.current(store.location()).snapshot) << mode;
    ASSERT_TRUE(asleep.current(store.location()).snapshot) << mode;
    std::unique_ptr<SettingsStore> lister;
    ASSERT_EQ(openSettingsStore(store.location(), lister), kSettingDbOk) << mode;

    std::mt19937 random(29);
    auto pick = [&](int n) { return std::to_string(random() % static_cast<unsigned>(n)); };
    const std::string aPara = "(SELECT id FROM tbl_setting_para ORDER BY random() LIMIT 1)";
    const std::string aGroup = "(SELECT id FROM tbl_setting_group ORDER BY random() LIMIT 1)";
    const std::string aPath = "(SELECT name FROM tbl_setting_group ORDER BY random() LIMIT 1)";
    std::set<std::string> paths = {"/absent/"};
    for (const auto& group : startingTree()) paths.insert(group.path);
    auto newPath = [&] {
      const std::string path = random() % 2 ? "/oxil/agents/ag" + pick(40) + "/"
                                            : "/oxil/sac/services/new" + pick(400) + "/";
      paths.insert(path);
      return path;
    };
    const auto check = [&](StoreCache& cache, const std::string& context) {
      const StoreCache::Answer answer = cache.current(store.location());
      ASSERT_TRUE(answer.snapshot) << context;
      const PlainRows rows = PlainRows::of(store.location());
      for (const std::string& path : paths) {
        SettingsSnapshot::Params kept, plain;
        const bool fk = answer.snapshot->group(path, kept);
        const bool fp = rows.group(path, plain);
        ASSERT_EQ(describe(fk, kept), describe(fp, plain)) << context << ": " << path;
      }
      ASSERT_EQ(answer.snapshot->groupCount(), rows.groups.size()) << context;
      const auto whole = wholeLoad(store.location());
      ASSERT_TRUE(whole) << context;
      ASSERT_EQ(difference(*answer.snapshot, *whole, paths), "") << context;
      ASSERT_EQ(listingOf(*lister), rows.listing()) << context << ": the listing";
    };

    constexpr int kCommits = 450;
    constexpr int kSleep = 225;
    std::size_t previousOverlay = 0;
    int merges = 0;
    for (int step = 0; step < kCommits; ++step) {
      std::string sql = "BEGIN;";
      for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
        switch (random() % 10) {
          case 0:
            sql +=
                "UPDATE tbl_setting_para SET value = '" + pick(6) + "' WHERE id = " + aPara + ";";
            break;
          case 1:
            sql += "INSERT INTO tbl_setting_para(group_id, name, value) VALUES (" + aGroup +
                   ", 'agentid', '" + pick(9) + "');";
            break;
          case 2:
            sql += "DELETE FROM tbl_setting_para WHERE id = " + aPara + ";";
            break;
          case 3:
            // A path that may be taken: the group of it is replaced.
            sql += "INSERT OR REPLACE INTO tbl_setting_group(name) VALUES ('" + newPath() +
                   "'); INSERT INTO tbl_setting_para(group_id, name, value) VALUES "
                   "(last_insert_rowid(), 'svcagent', 'ag" +
                   pick(40) + "');";
            break;
          case 4:
            // Many groups at once, so that the overlay grows past its merge.
            sql +=
                "UPDATE tbl_setting_para SET value = value || '.' WHERE group_id % 7 = " + pick(7) +
                " AND length(value) < 12;";
            break;
          case 5:
            sql += "INSERT OR REPLACE INTO tbl_setting_para(id, group_id, name, value) VALUES (" +
                   aPara + ", " + aGroup + ", 'agenthandle', '" + pick(9) + "');";
            break;
          case 6:
            sql += "UPDATE OR REPLACE tbl_setting_para SET id = " + aPara + " WHERE id = " + aPara +
                   ";";
            break;
          case 7:
            sql += "REPLACE INTO tbl_setting_group(name) SELECT " + aPath + ";";
            break;
          case 8:
            sql += "UPDATE OR REPLACE tbl_setting_group SET name = " + aPath +
                   " WHERE id = " + aGroup + ";";
            break;
          default:
            sql += "UPDATE OR IGNORE tbl_setting_group SET name = '" + newPath() +
                   "' WHERE id = " + aGroup + ";";
            break;
        }
      }
      sql += "COMMIT;";
      const std::string context =
          std::string(mode) + ", commit " + std::to_string(step) + ": " + sql;
      if (step % 10 == 0) {
        shell(store.location(), {sql});
      } else {
        store.exec(sql);
      }
      check(awake, context);
      const std::size_t overlay = awake.current(store.location()).snapshot->overlayGroups();
      if (overlay < previousOverlay) ++merges;
      previousOverlay = overlay;
      if ((step + 1) % kSleep == 0) check(asleep, context + " (the host that slept)");
    }
    EXPECT_EQ(loads.whole, 1) << mode;
    EXPECT_EQ(loads.fellBack, 0) << mode << ": every commit taken as a change set";
    EXPECT_GE(merges, 1) << mode << ": the overlay was merged";
    EXPECT_EQ(asleepLoads.whole, 1) << mode;
    EXPECT_EQ(asleepLoads.fellBack, 0) << mode;
    EXPECT_EQ(asleepLoads.changes, kCommits / kSleep) << mode;
  }
}

// Each way a program may write an SQLite store beside the log's triggers: a
// running host answers, after each, what a fresh process answers, through a
// change set where the log has the write and a whole load where it cannot.
TEST(ChangeSetsTest, EveryWriteToAnSqliteStoreIsSeenByARunningHost) {
  if (testsupport::defaultStoreKind() != testsupport::StoreKind::kSqlite) {
    GTEST_SKIP() << "SQLite's own write paths: the SQLite run has them";
  }
  using oxilsettingsdb::FullLoadReason;
  using R = FullLoadReason;
  struct Step {
    std::vector<std::string> shell;  // empty: `oxil-settings init`
    bool lookAfter;                  // the host looks up after it, or sleeps through
  };
  // Entries 241 and 243 are the agentid of ag0 and ag1 (groups 121, 122).
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<R> reasons;  // of the host's whole loads
  } cases[] = {
      {"INSERT OR REPLACE with another group's entry id",
       {{{"INSERT OR REPLACE INTO tbl_setting_para(id, group_id, name, value) "
          "VALUES(241, 1, 'x', 'y')"},
         true}},
       {}},
      {"REPLACE with another group's entry id",
       {{{"REPLACE INTO tbl_setting_para(id, group_id, name, value) VALUES(241, 2, 'x', 'y')"},
         true}},
       {}},
      {"UPDATE OR REPLACE onto another group's entry id",
       {{{"UPDATE OR REPLACE tbl_setting_para SET id = 243 WHERE id = 1"}, true}},
       {}},
      {"REPLACE INTO tbl_setting_group onto another group's path",
       {{{"REPLACE INTO tbl_setting_group(name) VALUES('/oxil/agents/ag2/')"}, true}},
       {}},
      {"triggers switched off for one shell connection, then a write",
       {{{".dbconfig enable_trigger off",
          "UPDATE tbl_setting_para SET value = '99' WHERE id = 241"},
         true}},
       {R::kTruncated}},
      {"a log trigger dropped, a write, then init",
       {{{"DROP TRIGGER tbl_setting_para_updated"}, false},
        {{"UPDATE tbl_setting_para SET value = '98' WHERE id = 243"}, false},
        {{}, true}},
       {R::kTruncated}},
      {"tbl_setting_para rebuilt by the ALTER procedure, then init",
       {{{"PRAGMA foreign_keys = OFF",
          "BEGIN; CREATE TABLE new_para (id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL "
          "REFERENCES tbl_setting_group(id), name TEXT NOT NULL, value TEXT NOT NULL DEFAULT ''); "
          "INSERT INTO new_para SELECT id, group_id, name, value FROM tbl_setting_para; "
          "DELETE FROM new_para WHERE id = 241; DROP TABLE tbl_setting_para; "
          "ALTER TABLE new_para RENAME TO tbl_setting_para; "
          "CREATE INDEX tbl_setting_para_group ON tbl_setting_para(group_id, id); COMMIT"},
         false},
        {{}, true}},
       {R::kTruncated}},
      {".restore of an older backup by the shell, without renew",
       {{{".backup '@/older.db'"}, true},
        {{"UPDATE tbl_setting_para SET value = '97' WHERE id = 241"}, true},
        {{".restore '@/older.db'"}, true}},
       {R::kAheadOfStore}},
  };
  for (const char* mode : {"WAL", "DELETE"}) {
    for (const auto& c : cases) {
      const std::string where = std::string(c.what) + " (journal mode " + mode + ")";
      SettingsFixture store(startingTree(), testsupport::StoreKind::kSqlite);
      store.exec(std::string("PRAGMA journal_mode = ") + mode);
      Loads loads;
      StoreCache cache(countingOpener(loads));
      ASSERT_TRUE(cache.current(store.location()).snapshot) << where;
      std::set<std::string> paths;
      for (const auto& group : startingTree()) paths.insert(group.path);
      const std::string folder = store.location().substr(0, store.location().rfind('/'));
      auto check = [&](const std::string& context) {
        const StoreCache::Answer answer = cache.current(store.location());
        ASSERT_TRUE(answer.snapshot) << context;
        const auto whole = wholeLoad(store.location());
        ASSERT_TRUE(whole) << context;
        ASSERT_EQ(difference(*answer.snapshot, *whole, paths), "") << context;
      };
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const std::string context = where + ", step " + std::to_string(i + 1);
        std::vector<std::string> commands = c.steps[i].shell;
        for (std::string& command : commands) {
          const auto at = command.find('@');
          if (at != std::string::npos) command.replace(at, 1, folder);
        }
        if (commands.empty()) {
          init(store.writerLocation());
        } else {
          shell(store.location(), commands);
        }
        if (c.steps[i].lookAfter) check(context);
      }
      EXPECT_EQ(loads.reasons, c.reasons) << where;
      // And on from there, change sets again.
      const int changes = loads.changes;
      shell(store.location(), {"UPDATE tbl_setting_para SET value = 'after' WHERE id = 5"});
      check(where + ", a logged commit after");
      EXPECT_EQ(loads.changes, changes + 1) << where;
      EXPECT_EQ(loads.whole, 1) << where << ": on the same connection throughout";
    }
  }
}

}  // namespace
}  // namespace oxilsettingscache
