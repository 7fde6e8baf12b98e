// The cache's snapshot kept by change sets against a real store, SQLite or
// PostgreSQL as the run says (SettingsFixture.h): after each of many random
// commits (through the writer's connection and the plain shell, sqlite3 or
// psql: values, entries added, moved and deleted, groups renamed, added and
// deleted) it answers every path as a whole load of the same store does; and
// where the log cannot account for the changes (a new epoch, the pruning
// horizon passed, a TRUNCATE on PostgreSQL) it falls back to a whole load
// with the same result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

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
using oxilsettingsdb::StorePatience;
using oxilsettingsdb::StoreRowSink;
namespace {

using testsupport::FixtureTree;
using testsupport::SettingsFixture;

// How the cache loaded, counted on the connections it opened.
struct Loads {
  int whole = 0;     // loadAll()
  int changes = 0;   // loadChangesSince() that gave a change set
  int fellBack = 0;  // loadChangesSince() that gave the whole tree
};

class CountingStore final : public SettingsStore {
 public:
  CountingStore(std::unique_ptr<SettingsStore> store, Loads& loads)
      : store_(std::move(store)), loads_(loads) {}
  int beginRead() override { return store_->beginRead(); }
  void endRead() override { store_->endRead(); }
  int selectWhere(const std::string& c, std::list<SimGroup>& out) override {
    return store_->selectWhere(c, out);
  }
  int selectAll(std::list<SimGroup>& out) override { return store_->selectAll(out); }
  int selectGroup(const std::string& p, std::list<SimGroup>& out) override {
    return store_->selectGroup(p, out);
  }
  int loadAll(StoreRowSink& sink, StoreLoad& load) override {
    ++loads_.whole;
    return store_->loadAll(sink, load);
  }
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override {
    const int code = store_->loadChangesSince(epoch, since, sink, load);
    ++(load.full ? loads_.fellBack : loads_.changes);
    return code;
  }
  bool hasChangeLog() const override { return store_->hasChangeLog(); }
  void setPatience(StorePatience p) override { store_->setPatience(p); }
  int changeToken(std::uint64_t& token) override { return store_->changeToken(token); }
  int markState() override { return store_->markState(); }
  int changedSinceMark(bool& changed) override { return store_->changedSinceMark(changed); }
  bool locationReplaced() override { return store_->locationReplaced(); }
  oxilsettingsdb::ChangeCheck changeCheck() const override { return store_->changeCheck(); }

 private:
  std::unique_ptr<SettingsStore> store_;
  Loads& loads_;
};

std::string describe(bool found, const SettingsSnapshot::Params& params) {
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
  if (kept.groupCount() != whole.groupCount()) return "group counts differ";
  return "";
}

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
  StoreCache cache([&](const std::string& location, std::unique_ptr<SettingsStore>& out) {
    std::unique_ptr<SettingsStore> opened;
    const int code = openSettingsStore(location, opened);
    if (code == kSettingDbOk) out = std::make_unique<CountingStore>(std::move(opened), loads);
    return code;
  });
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

}  // namespace
}  // namespace oxilsettingscache
