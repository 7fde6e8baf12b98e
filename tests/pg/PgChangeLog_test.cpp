// The change log of a PostgreSQL store: change sets that, applied to what a
// reader holds, give what a full load gives; versions in commit order under
// concurrent writers; the pruning horizon; stores without the log; what a
// commit costs a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AlarmStore.h"
#include "HostProcess.h"
#include "IgnoredRows.h"
#include "MapTree.h"
#include "PgCluster.h"
#include "PgStore.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using testsupport::databaseOf;
using testsupport::FixtureTree;
using testsupport::initStore;
using testsupport::MapTree;
using testsupport::openReader;
using testsupport::openWriter;
using testsupport::PgCluster;
using testsupport::setAgentId;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

// A reader that follows the store by change sets, as the cache does.
struct Follower {
  // This connection stays open for the life of the follower, so the tests that count statements
  // see the cost of following and not of opening again.
  std::unique_ptr<SettingsStore> store;
  MapTree tree;
  // Where the tree stands: the epoch and version of the last load applied. They are handed to the
  // next `follow`, so they must always describe what `tree` holds.
  StoreLoad last;

  // Starts with a full load, since a change set means something only against a known tree and
  // version.
  explicit Follower(const std::string& location) : store(openReader(location)) {
    MapTree::Delta delta;
    // EXPECT and not ASSERT: the ASSERT macros return from the function, which a constructor
    // cannot compile.
    EXPECT_EQ(store->loadAll(delta, last), kSettingDbOk);
    tree.apply(delta, true);
  }
  // The load's `full`, or a failure message.
  ::testing::AssertionResult follow(bool& full) {
    // A new delta for each call, so rows of an earlier change set cannot be applied a second time.
    MapTree::Delta delta;
    StoreLoad load;
    // Asks for what came after the last load applied. The store decides between a change set and a
    // whole tree, and says which in `load.full`.
    const int code = store->loadChangesSince(last.epoch, last.version, delta, load);
    // On a failure neither `tree` nor `last` has moved, so they still belong together.
    if (code != kSettingDbOk)
      return ::testing::AssertionFailure() << "code " << code << ": " << store->lastError();
    if (!load.full) {
      // In a change set, a group that comes with a row must also be named as changed. A whole tree
      // is exempt, as it replaces everything anyway.
      for (const auto& [id, path] : delta.groups) {
        if (delta.changedIds.count(id) == 0) {
          return ::testing::AssertionFailure() << "group " << id << " not marked changed";
        }
      }
    }
    // `load.full` tells the tree whether to start over or to merge. Merging a whole tree would
    // keep groups that the store has since deleted.
    tree.apply(delta, load.full);
    full = load.full;
    // Taken over only once the delta is applied, so that the next call continues exactly from this
    // tree.
    last = load;
    return ::testing::AssertionSuccess();
  }
};

// The yardstick for a follower: a new connection reads the whole store, so nothing the follower
// holds can leak into the answer. Gives an empty string when the store does not open. `loaded`,
// when given, receives the load's epoch, version and reason.
std::string fullLoad(const std::string& location, StoreLoad* loaded = nullptr) {
  std::unique_ptr<SettingsStore> store = openReader(location);
  if (!store) return "";
  MapTree::Delta delta;
  StoreLoad load;
  EXPECT_EQ(store->loadAll(delta, load), kSettingDbOk);
  if (loaded != nullptr) *loaded = load;
  MapTree tree;
  tree.apply(delta, true);
  return tree.describe();
}

// The SQL below names rows by id and counts on this order: groups 1 to 4 are a, b, ag1 and empty,
// and entry 1 is the svctype of a. The last sizes expected are 4 groups and 5 entries, so a change
// here must be carried into the tests.
const FixtureTree kTree = {
    {"/oxil/sac/services/a/", {{"svctype", "t"}, {"svcagent", "ag1"}}},
    {"/oxil/sac/services/b/", {{"svctype", "u"}}},
    {"/oxil/agents/ag1/", {{"agentid", "1"}, {"agenthandle", "2"}}},
    {"/oxil/empty/", {}},
};

// One follower goes through all the cases in order. After each it must hold the same tree as a
// fresh full load, and must have got there by a change set or a whole tree as the case says.
TEST(PgChangeLogTest, ChangeSetsGiveWhatAFullLoadGivesAfterEveryKindOfWrite) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string writer = store.writerLocation();
  Follower follower(store.location());
  ASSERT_TRUE(follower.store->hasChangeLog());
  ASSERT_TRUE(follower.last.logged);
  // Epoch 0 stands for a reader that has none, as the kCreated case further down shows, so a
  // logged store must not have it.
  EXPECT_NE(follower.last.epoch, 0u);
  // Kept open across the cases, so the writer is also used after triggers were switched, init ran
  // again and the tables were truncated.
  std::unique_ptr<SettingsWriter> seam = openWriter(writer);
  // One write and the way the follower must learn of it. `what` is more than a label: the loop
  // compares it to pick out the cases with other expectations, so renaming a case means changing
  // those comparisons too.
  struct Case {
    const char* what;
    std::function<void()> write;
    bool full;
    FullLoadReason reason = FullLoadReason::kNone;
  };
  // Gives a function that runs the SQL later, when the loop reaches its case. It keeps just the
  // pointer to the text, which is fine for string literals.
  auto sql = [&](const char* text) { return [&writer, text] { PgCluster::exec(writer, text); }; };
  auto init = [&writer] { initStore(writer); };
  // The order matters, as each case works on what the earlier ones left. The group created gets id
  // 5, a later case turns that into 50, and the next moves agenthandle into group 50. A case put
  // in between can shift ids or versions that later ones name.
  const Case cases[] = {
      {"nothing committed", [] {}, false},
      {"entries inserted",
       sql("INSERT INTO tbl_setting_para(group_id, name, value) VALUES (2, 'n', 'v'), "
           "(4, 'first', 'in an empty group')"),
       false},
      {"an entry updated", sql("UPDATE tbl_setting_para SET value = 'w' WHERE name = 'n'"), false},
      {"an entry deleted", sql("DELETE FROM tbl_setting_para WHERE name = 'svcagent'"), false},
      {"a group created",
       sql("INSERT INTO tbl_setting_group(name) VALUES ('/oxil/sac/services/c/')"), false},
      {"a group renamed",
       sql("UPDATE tbl_setting_group SET name = '/oxil/sac/services/B/' WHERE id = 2"), false},
      {"a group's id changed", sql("UPDATE tbl_setting_group SET id = 50 WHERE id = 5"), false},
      {"an entry moved between groups",
       sql("UPDATE tbl_setting_para SET group_id = 50 WHERE name = 'agenthandle'"), false},
      {"a group deleted with its entries",
       sql("BEGIN; DELETE FROM tbl_setting_para WHERE group_id = 1; "
           "DELETE FROM tbl_setting_group WHERE id = 1; COMMIT"),
       false},
      {"a statement that matches nothing", sql("DELETE FROM tbl_setting_para WHERE id < 0"), false},
      {"the writer seam", [&] { ASSERT_EQ(seam->setEntry("/oxil/new/", "k", "v"), kSettingDbOk); },
       false},
      {"the writer seam replacing groups",
       [&] {
         // An ASSERT in a lambda leaves just the lambda. The loop goes on, and its own checks then
         // judge the case.
         ASSERT_EQ(seam->replaceGroups({{"", "/oxil/agents/ag1/", {{"agentid", "7"}}}}),
                   kSettingDbOk);
       },
       false},
      // Rows of tables that inherit are not the store's: no load reads them.
      {"rows in tables that inherit from the settings tables",
       sql("CREATE TABLE extra_group () INHERITS (tbl_setting_group); "
           "CREATE TABLE extra_para () INHERITS (tbl_setting_para); "
           "INSERT INTO extra_group VALUES (70, '/oxil/sac/services/ghost/'); "
           "INSERT INTO extra_para VALUES (71, 70, 'svctype', 'g'), (72, 3, 'agentid', '99'); "
           "UPDATE tbl_setting_para SET value = 'seen' WHERE name = 'agentid'"),
       false},
      {"an entry updated through the parent table, children and all",
       sql("UPDATE tbl_setting_para SET value = 'both' WHERE name = 'agentid'"), false},
      // Writes that a log trigger turned off let pass unlogged: the next
      // logged statement, or init, says that anything may have changed.
      {"a log trigger off and on again around a write, then a commit",
       sql("ALTER TABLE tbl_setting_para DISABLE TRIGGER USER; "
           "UPDATE tbl_setting_para SET value = 'unlogged' WHERE name = 'agentid'; "
           "ALTER TABLE tbl_setting_para ENABLE TRIGGER USER; "
           "INSERT INTO tbl_setting_group(name) VALUES ('/oxil/later/')"),
       true, FullLoadReason::kTruncated},
      {"an entry after the trigger came back",
       sql("UPDATE tbl_setting_para SET value = 'logged' WHERE name = 'agentid'"), false},
      {"the same in one transaction",
       sql("BEGIN; ALTER TABLE tbl_setting_para DISABLE TRIGGER tbl_setting_para_updated; "
           "UPDATE tbl_setting_para SET value = 'unlogged 2' WHERE name = 'agentid'; "
           "ALTER TABLE tbl_setting_para ENABLE TRIGGER tbl_setting_para_updated; COMMIT; "
           "UPDATE tbl_setting_para SET value = 'u' WHERE name = 'k'"),
       true, FullLoadReason::kTruncated},
      {"a write while a trigger is off, then a commit on the other table",
       sql("ALTER TABLE tbl_setting_para DISABLE TRIGGER tbl_setting_para_updated; "
           "UPDATE tbl_setting_para SET value = 'unlogged 3' WHERE name = 'agentid'; "
           "INSERT INTO tbl_setting_group(name) VALUES ('/oxil/while-off/')"),
       true, FullLoadReason::kTruncated},
      {"init on the trigger that is off",
       [&] {
         // The trigger is still off from the case before, so this write leaves no trace in the
         // log. The follower can learn of it only if init, on finding the trigger off, records
         // that anything may have changed.
         PgCluster::exec(writer,
                         "UPDATE tbl_setting_para SET value = 'unlogged 4' WHERE name = 'agentid'");
         init();
       },
       true, FullLoadReason::kTruncated},
      {"an entry after init",
       sql("UPDATE tbl_setting_para SET value = 'logged 2' WHERE name = 'agentid'"), false},
      {"a trigger off and on again, then init",
       [&] {
         // Here the trigger is on again before init looks, so init must notice that it was off in
         // between. Otherwise the deleted group would stay in the follower's tree for good.
         PgCluster::exec(writer,
                         "ALTER TABLE tbl_setting_group DISABLE TRIGGER tbl_setting_group_deleted; "
                         "DELETE FROM tbl_setting_group WHERE name = '/oxil/while-off/'; "
                         "ALTER TABLE tbl_setting_group ENABLE TRIGGER tbl_setting_group_deleted");
         init();
       },
       true, FullLoadReason::kTruncated},
      {"init again, nothing to repair", init, false},
      {"a TRUNCATE",
       sql("BEGIN; TRUNCATE tbl_setting_para, tbl_setting_group; "
           "INSERT INTO tbl_setting_group(id, name) VALUES (1, '/after/'); "
           "INSERT INTO tbl_setting_para(id, group_id, name, value) VALUES (1, 1, 'k', 'v'); "
           "COMMIT"),
       true, FullLoadReason::kTruncated},
      {"an entry after the TRUNCATE", sql("UPDATE tbl_setting_para SET value = 'w'"), false},
      {"a renewed epoch", [&] { ASSERT_EQ(seam->renewChangeLogEpoch(), kSettingDbOk); }, true,
       FullLoadReason::kOtherEpoch},
      {"an entry after the renewal", sql("UPDATE tbl_setting_para SET value = 'x'"), false},
  };
  for (const Case& c : cases) {
    // A copy from before the write, to tell whether the case moved the version or the epoch.
    const StoreLoad before = follower.last;
    c.write();
    bool full = false;
    ASSERT_TRUE(follower.follow(full)) << c.what;
    EXPECT_EQ(full, c.full) << c.what;
    // The reason is checked besides `full`: a whole tree sent for the wrong reason would give the
    // right tree and hide a broken log.
    EXPECT_EQ(follower.last.reason, c.reason)
        << c.what << ": " << fullLoadReasonName(follower.last.reason);
    StoreLoad loaded;
    // The central check. It runs after change sets and whole trees alike, so a row missed in one
    // case fails there and not some cases later.
    EXPECT_EQ(follower.tree.describe(), fullLoad(store.location(), &loaded)) << c.what;
    EXPECT_EQ(loaded.reason, FullLoadReason::kAsked) << c.what;
    const std::string what = c.what;
    // A reader that opens while a log trigger is off reads the store as
    // one without the log.
    const bool triggerOff =
        what == "a write while a trigger is off, then a commit on the other table";
    // The follower opened its connection while the log was whole, but `fullLoad` opens a new one
    // for every case, so it alone sees the trigger off at opening.
    EXPECT_EQ(loaded.logged, !triggerOff) << c.what;
    if (!triggerOff) {
      EXPECT_EQ(follower.last.version, loaded.version) << c.what;
      EXPECT_EQ(follower.last.epoch, loaded.epoch) << c.what;
    }
    // In these two cases nothing is written to the settings, so the version must stand still. An
    // init that moved it would send every reader back to the store for nothing.
    if (what == "nothing committed" || what == "init again, nothing to repair") {
      EXPECT_EQ(follower.last.version, before.version);
    } else {
      // This holds for the DELETE that matches no row as well: its statement takes a version
      // although its change set is empty.
      EXPECT_GT(follower.last.version, before.version) << c.what;
    }
    // The epoch changes when it is renewed and at no other time. Init, repaired triggers and even
    // a TRUNCATE keep it and report themselves through the version.
    EXPECT_EQ(follower.last.epoch != before.epoch, std::string(c.what) == "a renewed epoch")
        << c.what;
  }
  // Another epoch, none, or a version the store never had, gives the whole
  // tree.
  struct Whole {
    // The position a reader claims to hold. The values below are made up or just past the store's
    // own.
    std::uint64_t epoch, since;
    FullLoadReason reason;
  };
  for (const Whole& w :
       {Whole{1, 1, FullLoadReason::kOtherEpoch},
        Whole{~std::uint64_t{0}, 1, FullLoadReason::kOtherEpoch},
        Whole{0, 1, FullLoadReason::kCreated},
        Whole{follower.last.epoch, follower.last.version + 1, FullLoadReason::kAheadOfStore},
        Whole{follower.last.epoch, ~std::uint64_t{0}, FullLoadReason::kAheadOfStore}}) {
    // The largest 64-bit value, used above for both fields, does not fit PostgreSQL's signed
    // bigint. The load must still answer with a whole tree and not with a query error.
    const auto [epoch, since, reason] = w;
    MapTree::Delta delta;
    StoreLoad load;
    ASSERT_EQ(follower.store->loadChangesSince(epoch, since, delta, load), kSettingDbOk);
    EXPECT_TRUE(load.full) << epoch << " " << since;
    EXPECT_EQ(load.reason, reason)
        << epoch << " " << since << ": " << fullLoadReasonName(load.reason);
    // A tree of its own, so the follower's stays as it was and can serve as the expected one:
    // nothing has been written since the last case.
    MapTree tree;
    tree.apply(delta, true);
    EXPECT_EQ(tree.describe(), follower.tree.describe()) << epoch << " " << since;
  }
}

// If a version became visible before a smaller one had committed, a reader could move past the
// smaller one and never see its rows. Following while four writers commit would show that as a
// missing group.
TEST(PgChangeLogTest, VersionsFollowCommitOrderUnderConcurrentWriters) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string writer = store.writerLocation();
  Follower follower(store.location());
  constexpr int kWriters = 4, kCommits = 15;
  // Counts the writers still at work. The reading loop runs until it is zero.
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. The rest
    // outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      // Each commit makes a group no later commit touches: a change set that
      // missed it would never be repaired. The sleeps hold the transaction
      // open after its version was taken.
      for (int k = 0; k < kCommits; ++k) {
        // Ids do not collide as long as a writer makes fewer than 100 commits: writer 2 at its
        // commit 7 uses 1000 + 200 + 7 = 1207.
        const std::string id = std::to_string(1000 + w * 100 + k);
        // The group is written before the sleep and its entry after it, so a transaction spans two
        // logged statements. The sleep is 0, 2 or 4 ms by (k + w) % 3, which makes the writers
        // overlap differently from round to round.
        PgCluster::exec(writer, "BEGIN; INSERT INTO tbl_setting_group(id, name) VALUES (" + id +
                                    ", '/w/" + id + "/'); SELECT pg_sleep(0.002 * " +
                                    std::to_string((k + w) % 3) +
                                    "); INSERT INTO tbl_setting_para(group_id, name, value) "
                                    "VALUES (" +
                                    id + ", 'k', '" + id + "'); COMMIT");
      }
      // Counted down after the writer's last commit, so zero means that all commits are in the
      // store.
      --writing;
    });
  }
  int loads = 0;
  while (writing > 0) {
    // Starts as true so that the check below passes only if `follow` really set it.
    bool full = true;
    ASSERT_TRUE(follower.follow(full)) << "load " << loads;
    // A whole tree would repair a missed commit without a word, so the test proves something only
    // if every load here is a change set.
    EXPECT_FALSE(full) << "load " << loads;
    ++loads;
  }
  // The last load in the loop may have begun before the last commit. Once the writers are joined,
  // one more `follow` must bring the rest.
  for (std::thread& t : writers) t.join();
  bool full = true;
  ASSERT_TRUE(follower.follow(full));
  EXPECT_EQ(follower.tree.describe(), fullLoad(store.location())) << "after " << loads << " loads";
  // 4 groups from the fixture and 4 * 15 = 60 written here, 64 in all. This also catches writes
  // that never happened, which comparing the two loads would not.
  EXPECT_EQ(follower.tree.groups.size(), 4u + kWriters * kCommits);
}

TEST(PgChangeLogTest, AReaderBehindThePruningHorizonLoadsInFull) {
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string admin = cluster.admin(databaseOf(store.location()));
  // Its position is a version below 1000, which the pruning further down leaves behind.
  Follower behind(store.location());
  PgCluster::exec(store.writerLocation(), "UPDATE tbl_setting_para SET value = 'a' WHERE id = 1");
  // Jump to just before a pruning round (the version row has no trigger).
  PgCluster::exec(admin, "UPDATE tbl_setting_version SET version = 10999");
  // Opened after the jump, so it stands at version 10999, a single commit behind the one that
  // prunes.
  Follower justBefore(store.location());
  // Takes version 11000 and sets off the pruning.
  PgCluster::exec(store.writerLocation(), "UPDATE tbl_setting_para SET value = 'b' WHERE id = 1");
  // What pruning leaves: the commit at 11000 for group 1, and one row without a group at 1000,
  // which marks the horizon 10000 versions back. The row of the first update is gone, so a reader
  // from before 1000 can no longer be given a change set.
  EXPECT_EQ(PgCluster::exec(admin,
                            "SELECT string_agg(version || ':' || coalesce(group_id::text, "
                            "'NULL'), ' ' ORDER BY version) FROM tbl_setting_change"),
            "1000:NULL 11000:1");
  bool full = false;
  ASSERT_TRUE(behind.follow(full));
  EXPECT_TRUE(full);
  EXPECT_EQ(behind.last.reason, FullLoadReason::kBehindHorizon)
      << fullLoadReasonName(behind.last.reason);
  // 10999 lies above the horizon at 1000, so the one row at 11000 is all this reader needs.
  ASSERT_TRUE(justBefore.follow(full));
  EXPECT_FALSE(full);
  const std::string now = fullLoad(store.location());
  EXPECT_EQ(behind.tree.describe(), now);
  EXPECT_EQ(justBefore.tree.describe(), now);
  // The whole tree also brings the store's present version, so this reader can go on with change
  // sets from here.
  EXPECT_EQ(behind.last.version, 11000u);
}

// The schema as stores were made before the change log.
constexpr char kSchemaBeforeTheLog[] =
    "CREATE TABLE tbl_setting_group (id bigint PRIMARY KEY, name text NOT NULL UNIQUE); "
    "CREATE TABLE tbl_setting_para (id bigint PRIMARY KEY, group_id bigint NOT NULL "
    "REFERENCES tbl_setting_group(id), name text NOT NULL, value text NOT NULL DEFAULT ''); "
    "CREATE TABLE tbl_setting_version (id integer PRIMARY KEY CHECK (id = 1), "
    "version bigint NOT NULL); "
    "INSERT INTO tbl_setting_version VALUES (1, 0); "
    "CREATE FUNCTION tbl_setting_bump_version() RETURNS trigger LANGUAGE plpgsql "
    "SECURITY DEFINER AS $$ BEGIN UPDATE tbl_setting_version SET version = version + 1 "
    "WHERE id = 1; PERFORM pg_notify('tbl_setting_changed', ''); RETURN NULL; END $$; "
    "CREATE TRIGGER tbl_setting_group_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE "
    "ON tbl_setting_group FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version(); "
    "CREATE TRIGGER tbl_setting_para_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE "
    "ON tbl_setting_para FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version(); "
    "INSERT INTO tbl_setting_group VALUES (1, '/oxil/agents/ag1/'), (2, '/oxil/empty/'); "
    "INSERT INTO tbl_setting_para VALUES (1, 1, 'agentid', '11'), (2, 1, 'agenthandle', '1')";

// Every row of the store, log and version included.
std::string everyRow(const std::string& conninfo) {
  // Turns the rows into one string, so that two calls can be compared for equality. The rows of
  // the version and log tables are taken whole, without naming columns. The order by id and by row
  // keeps the text the same from call to call. It needs the log table, so it fails on a store from
  // before the log.
  return PgCluster::exec(
      conninfo,
      "SELECT concat_ws(' | ', (SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM "
      "tbl_setting_group), (SELECT string_agg(id || '=' || group_id || name || value, ',' "
      "ORDER BY id) FROM tbl_setting_para), (SELECT string_agg(row(v.*)::text, ',') FROM "
      "tbl_setting_version v), (SELECT string_agg(row(c.*)::text, ',' ORDER BY c) FROM "
      "tbl_setting_change c))");
}

// First follows such a store as it is, then lets init add the log, and checks that init keeps the
// tree, that a second init changes nothing, and that commits then arrive as change sets.
TEST(PgChangeLogTest, AStoreWithoutTheLogLoadsInFullUntilInitAddsIt) {
  const PgCluster& cluster = PgCluster::instance();
  // A bare database and not the fixture, whose store would already have the log.
  testsupport::PgDatabase database;
  const std::string writer = cluster.writer(database.name());
  const std::string reader = cluster.reader(database.name());
  PgCluster::exec(writer, kSchemaBeforeTheLog);
  {
    Follower old(reader);
    EXPECT_FALSE(old.store->hasChangeLog());
    EXPECT_FALSE(old.last.logged);
    EXPECT_STREQ(old.store->changeCheckKind(), "change notices");
    // Sets the point that `changedSinceMark` compares with. It must come before the update, or the
    // update would not count as a change.
    ASSERT_EQ(old.store->markState(), kSettingDbOk);
    PgCluster::exec(writer, "UPDATE tbl_setting_para SET value = '12' WHERE id = 1");
    // Its notices carry no version: the check asks the version row.
    bool changed = false;
    // A notice arrives some time after the commit, so this polls: up to 5000 checks with 1 ms
    // between them, at least 5 seconds before it gives up.
    for (int i = 0; i < 5000 && !changed; ++i) {
      ASSERT_EQ(old.store->changedSinceMark(changed), kSettingDbOk);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(changed);
    bool full = false;
    ASSERT_TRUE(old.follow(full));
    EXPECT_TRUE(full);
    // Without a log each load is a whole tree, even though the follower passes the version it
    // holds.
    EXPECT_EQ(old.last.reason, FullLoadReason::kNoLog) << fullLoadReasonName(old.last.reason);
    EXPECT_FALSE(old.last.logged);
    EXPECT_EQ(old.tree.describe(), fullLoad(reader));
    // Guards against two equal but stale trees: the new value itself must have arrived.
    EXPECT_NE(old.tree.describe().find("agentid=12"), std::string::npos);
    // Nothing to renew.
    EXPECT_EQ(openWriter(writer)->renewChangeLogEpoch(), kSettingDbOk);
  }
  // Taken before init, to show that adding the log leaves the settings as they were.
  const std::string before = fullLoad(reader);
  std::unique_ptr<SettingsWriter> init;
  std::string error;
  ASSERT_EQ(openSettingsWriter(writer, true, init, error), kSettingDbOk) << error;
  ASSERT_EQ(init->createSchema(), kSettingDbOk) << init->lastError();
  EXPECT_EQ(fullLoad(reader), before);
  // Taken after the first init because the log table does not exist earlier. The second init must
  // then leave every one of these rows alone, the version included.
  const std::string rows = everyRow(writer);
  ASSERT_EQ(init->createSchema(), kSettingDbOk) << init->lastError();
  EXPECT_EQ(everyRow(writer), rows) << "init again changed a row";
  // A new follower, opened once the log is there.
  Follower logged(reader);
  EXPECT_TRUE(logged.store->hasChangeLog());
  EXPECT_TRUE(logged.last.logged);
  PgCluster::exec(writer, "UPDATE tbl_setting_para SET value = '13' WHERE id = 1");
  bool full = true;
  ASSERT_TRUE(logged.follow(full));
  EXPECT_FALSE(full);
  EXPECT_EQ(logged.tree.describe(), fullLoad(reader));
}

// One statement: the change query, under the plain statement bound (only a
// whole tree's load lifts it, with one more statement in its round trip).
// A reconnecting fleet sends opens: on a store of this release, one that
// checks it all in one statement, then the LISTEN. A store that statement
// cannot read (of the log's first release) still opens, through the
// checks one by one.
TEST(PgChangeLogTest, AnOpenChecksAStoreOfThisReleaseInOneStatement) {
  // Statements are counted for the whole database, so the test reads the counter right before each
  // step it measures.
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string db = databaseOf(store.location());
  cluster.logStatements(db);
  long before = cluster.loggedStatements(db);
  {
    // The block closes this reader before the store is changed under it.
    std::unique_ptr<SettingsStore> reader = openReader(store.location());
    ASSERT_TRUE(reader);
    EXPECT_STREQ(reader->changeCheckKind(), "change notices");
    EXPECT_TRUE(reader->hasChangeLog());
  }
  EXPECT_EQ(cluster.loggedStatements(db) - before, 2) << "the checks and the LISTEN";
  // Makes the store look like one of the log's first release, which the single checking statement
  // cannot read.
  PgCluster::exec(store.writerLocation(), "DROP TABLE tbl_setting_schema");
  // Read again after the DROP, so that statement is not counted as part of the open.
  before = cluster.loggedStatements(db);
  std::unique_ptr<SettingsStore> older = openReader(store.location());
  ASSERT_TRUE(older);
  EXPECT_STREQ(older->changeCheckKind(), "change notices");
  // Just more than 2, as the number of single checks is no promise. What counts is that the store
  // still opens, with its notices.
  EXPECT_GT(cluster.loggedStatements(db) - before, 2) << "the checks one by one";
}

TEST(PgChangeLogTest, ACommitCostsAReaderOneChangeQuery) {
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string db = databaseOf(store.location());
  cluster.logStatements(db);
  Follower follower(store.location());
  ASSERT_STREQ(follower.store->changeCheckKind(), "change notices");
  for (int commit = 0; commit < 3; ++commit) {
    PgCluster::exec(store.writerLocation(), "UPDATE tbl_setting_para SET value = '" +
                                                std::to_string(commit) + "' WHERE id = 1");
    // Read after the writer's UPDATE, so the difference at the end holds the reader's statements
    // alone.
    const long before = cluster.loggedStatements(db);
    bool changed = false;
    // Polling may take thousands of rounds, yet it must not add to the count: the notice is to be
    // picked up from the connection without a query.
    for (int i = 0; i < 5000 && !changed; ++i) {
      ASSERT_EQ(follower.store->changedSinceMark(changed), kSettingDbOk);
      if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(changed) << "commit " << commit;
    // Marked before the load and not after it: a commit landing between the two then still shows
    // as a change, where a later mark could swallow it.
    ASSERT_EQ(follower.store->markState(), kSettingDbOk);
    bool full = true;
    ASSERT_TRUE(follower.follow(full));
    EXPECT_FALSE(full);
    // The notice of the commit just loaded, or an older one, is no change.
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(follower.store->changedSinceMark(changed), kSettingDbOk);
      ASSERT_FALSE(changed) << "commit " << commit << " check " << i;
    }
    // One statement for the wait, the mark, the load and the 100 idle checks together, and that
    // one is the change query of `follow`.
    EXPECT_EQ(cluster.loggedStatements(db) - before, 1) << "commit " << commit;
  }
  EXPECT_EQ(follower.tree.describe(), fullLoad(store.location()));
}

// The plans of one session of the change query, as a reader's (JIT off,
// prepared once): six EXPLAINs, the first custom ones and a generic one
// (`mode` "auto"), or generic ones only.
std::string changeQueryPlans(const std::string& writer, const std::string& mode) {
  // The values are put into the EXPLAIN as text. The epoch must be the store's own, or the plans
  // would be made for a reader of another epoch.
  const std::string epoch = PgCluster::exec(writer, "SELECT epoch FROM tbl_setting_version");
  // One version back, so the query is planned as for a reader that is a single commit behind, the
  // usual case after a notice.
  const std::string version = std::to_string(
      std::stoll(PgCluster::exec(writer, "SELECT version FROM tbl_setting_version")) - 1);
  // Under "auto" PostgreSQL makes custom plans for the first five executions and weighs a generic
  // one from the sixth, hence six rounds. EXPLAIN only plans and does not run the query. A DO
  // block returns no rows, so the lines go through a temporary table, which is why all of it must
  // run in one session.
  return PgCluster::exec(writer, "SET jit = off; SET plan_cache_mode = " + mode +
                                     "; PREPARE changes(bigint, bigint) AS " + kPgChangeQuery +
                                     "; CREATE TEMP TABLE plans(line text); "
                                     "DO $$ DECLARE l text; BEGIN FOR i IN 1..6 LOOP "
                                     "FOR l IN EXECUTE 'EXPLAIN EXECUTE changes(" +
                                     epoch + ", " + version +
                                     ")' LOOP INSERT INTO plans VALUES (l); END LOOP; END LOOP; "
                                     "END $$; SELECT string_agg(line, E'\\n') FROM plans");
}

// A log of a few thousand commits, small enough that a scan of it looks
// cheap: the search for a NULL row must not read the whole log at every
// commit, before autovacuum has analysed it and after.
TEST(PgChangeLogTest, AChangeQueryOnASmallLogReadsItByItsIndex) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string writer = store.writerLocation();
  // 8000 updates, one statement each, fill the log. Autovacuum is off for it, or it could analyse
  // the table in the middle of the first round.
  PgCluster::exec(writer,
                  "ALTER TABLE tbl_setting_change SET (autovacuum_enabled = false); "
                  "DO $$ BEGIN FOR i IN 1..8000 LOOP "
                  "UPDATE tbl_setting_para SET value = i::text WHERE id = 1; END LOOP; END $$");
  // "never analysed" has to come first, since ANALYZE cannot be taken back.
  for (const std::string stats : {"never analysed", "analysed"}) {
    if (stats == "analysed") PgCluster::exec(writer, "ANALYZE tbl_setting_change");
    for (const std::string mode : {"auto", "force_generic_plan"}) {
      const std::string plans = changeQueryPlans(writer, mode);
      // Checks the text of all the plans at once, so a single one that scans the log fails the
      // test and is printed with the rest.
      EXPECT_EQ(plans.find("Seq Scan on tbl_setting_change"), std::string::npos)
          << stats << ", " << mode << "\n"
          << plans;
    }
  }
}

// A store loaded in bulk and never analysed (as right after COPY or
// import, before autovacuum comes by) must not make the change query read
// the whole log: every plan of it, the first custom ones and the generic
// one after them, reads the log by its index.
TEST(PgChangeLogTest, AChangeQueryOnAStoreNeverAnalysedReadsTheLogByItsIndex) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string writer = store.writerLocation();
  // 30000 groups, ids 100 to 30099, with two entries each. Entry ids are 2g and 2g + 1, so group
  // 100 gets 200 and 201 and none meets the fixture's ids. The update comes last, so the newest
  // version concerns one group although the log is large.
  PgCluster::exec(
      writer,
      "ALTER TABLE tbl_setting_change SET (autovacuum_enabled = false); "
      "ALTER TABLE tbl_setting_group SET (autovacuum_enabled = false); "
      "ALTER TABLE tbl_setting_para SET (autovacuum_enabled = false); "
      "INSERT INTO tbl_setting_group(id, name) "
      "SELECT g, '/bulk/' || g || '/' FROM generate_series(100, 30099) g; "
      "INSERT INTO tbl_setting_para(id, group_id, name, value) "
      "SELECT 2 * g, g, 'svctype', 't' || g FROM generate_series(100, 30099) g "
      "UNION ALL SELECT 2 * g + 1, g, 'svcagent', 'a' FROM generate_series(100, 30099) g; "
      "UPDATE tbl_setting_para SET value = 'changed' WHERE id = 1");
  // Makes sure of the premise: with statistics present the planner would have an easier task and
  // the test would show nothing.
  ASSERT_EQ(PgCluster::exec(writer,
                            "SELECT count(*) FROM pg_stats WHERE tablename = 'tbl_setting_change'"),
            "0");
  // Also a premise: on a log of a few rows a sequential scan would be the right plan.
  ASSERT_GE(std::stoi(PgCluster::exec(writer, "SELECT count(*) FROM tbl_setting_change")), 60000);
  // The plans of one session: as loaded, and once
  // VACUUM (not ANALYZE) has counted the rows, as after a restore.
  for (const char* mode : {"auto", "force_generic_plan", "vacuumed", "force_generic_plan"}) {
    // "vacuumed" is a step and not a plan mode: it runs the VACUUMs and goes on as "auto". The
    // entry after it then plans the vacuumed tables with generic plans only.
    if (std::string(mode) == "vacuumed") {
      // Sent one by one because VACUUM cannot run inside a transaction block, and several
      // statements sent together count as one.
      PgCluster::exec(writer, "VACUUM tbl_setting_change");
      PgCluster::exec(writer, "VACUUM tbl_setting_para");
      mode = "auto";
    }
    const std::string plans = changeQueryPlans(writer, mode);
    EXPECT_EQ(plans.find("Seq Scan on tbl_setting_change"), std::string::npos) << mode << "\n"
                                                                               << plans;
    // The index must be named too. Finding no sequential scan would also be true of an empty text.
    EXPECT_NE(plans.find("tbl_setting_change_version"), std::string::npos) << mode << "\n" << plans;
  }
  // And it gives the one group changed.
  std::unique_ptr<SettingsStore> reader = openReader(store.location());
  ASSERT_TRUE(reader);
  testsupport::IgnoredRows all;
  StoreLoad loaded;
  // Done for the epoch and version in `loaded`, from which the change set below starts. The rows
  // do not matter here.
  ASSERT_EQ(reader->loadAll(all, loaded), kSettingDbOk);
  PgCluster::exec(writer, "UPDATE tbl_setting_para SET value = 'again' WHERE id = 1");
  MapTree::Delta delta;
  StoreLoad changes;
  ASSERT_EQ(reader->loadChangesSince(loaded.epoch, loaded.version, delta, changes), kSettingDbOk);
  EXPECT_FALSE(changes.full) << fullLoadReasonName(changes.reason);
  // Entry 1 belongs to group 1, so that is the whole change set. More ids would mean that it
  // reaches back into the bulk load.
  EXPECT_EQ(delta.changedIds, (std::set<std::int64_t>{1}));
}

// Stops at the first row past its count.
class BoundedSink final : public StoreRowSink {
 public:
  // `rows` is the number of rows accepted. Groups, entries and change marks all draw on the same
  // count.
  explicit BoundedSink(int rows) : left_(rows) {}
  // With 3 rows the count goes 2, 1, 0 and accepts them; the fourth makes it -1 and is refused.
  // With 0 the first row is already refused.
  bool group(std::int64_t, std::string_view) override { return --left_ >= 0; }
  bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
    return --left_ >= 0;
  }
  bool changed(std::int64_t) override { return --left_ >= 0; }

 private:
  // Never reset, so once the bound is passed the sink refuses every later row, also those of
  // another load.
  int left_;
};

TEST(PgChangeLogTest, ALoadOverTheReadersBoundFailsAndLeavesTheConnectionUsable) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  std::unique_ptr<SettingsStore> reader = openReader(store.location());
  ASSERT_TRUE(reader);
  // The tree has 4 groups and 5 entries, 9 rows, so both bounds are passed: 0 at the first row, 3
  // in the middle of the load.
  for (int rows : {0, 3}) {
    BoundedSink sink(rows);
    StoreLoad load;
    EXPECT_EQ(reader->loadAll(sink, load), kSettingDbTooLarge) << rows;
    // Epoch 0 asks for a whole tree by way of the change query. The sink is used up by the load
    // before, so this one stops at its first row.
    EXPECT_EQ(reader->loadChangesSince(0, 0, sink, load), kSettingDbTooLarge) << rows;
  }
  MapTree::Delta delta;
  StoreLoad load;
  // The same reader as before: a load broken off halfway must leave nothing pending on the
  // connection that would spoil the next one.
  ASSERT_EQ(reader->loadAll(delta, load), kSettingDbOk);
  EXPECT_EQ(delta.groups.size(), 4u);
  EXPECT_EQ(delta.entries.size(), 5u);
}

// A store that the first release of the change log made (change log version
// 1), restored from its dump into a database of its own.
class OlderStore {
 public:
  OlderStore()
      : writer_(PgCluster::instance().writer(database_.name())),
        reader_(PgCluster::instance().reader(database_.name())) {
    std::ifstream in(std::string(YOLCONFIG_PG_FIXTURES) + "/store-log-version-1.sql");
    std::ostringstream text;
    text << in.rdbuf();
    // A dump that cannot be opened reads as empty text, which would otherwise show up later as a
    // store without tables.
    EXPECT_FALSE(text.str().empty());
    PgCluster::exec(writer_, text.str());
  }
  const std::string& writer() const { return writer_; }
  const std::string& reader() const { return reader_; }

 private:
  // Must be declared before the two strings: members are initialised in this order, and both
  // strings are built from its name.
  testsupport::PgDatabase database_;
  std::string writer_, reader_;
};

// What the dump holds: its tree, epoch and version.
constexpr char kOlderTree[] =
    "1 /oxil/sac/services/alarm/: 1 svctype=alarmsvc 2 svcagent=ag1\n"
    "2 /oxil/sac/services/billing/: 3 svctype=billsvc 4 svcagent=ag2\n"
    "3 /oxil/agents/ag1/: 5 agentid=11 6 agenthandle=5\n"
    "4 /oxil/agents/ag2/: 7 agentid=12 8 agenthandle=4\n"
    "5 /oxil/empty/:\n";
// Epoch and version are part of the dump, like the tree above. If the dump is made anew, all three
// must follow.
constexpr std::uint64_t kOlderEpoch = 1786018364709426;
constexpr std::uint64_t kOlderVersion = 14;

// The settings rows alone.
std::string settingsRows(const std::string& conninfo) {
  // Without the version and the log, because an upgrade adds to those while the settings must stay
  // the same.
  return PgCluster::exec(
      conninfo,
      "SELECT concat_ws(' | ', (SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM "
      "tbl_setting_group), (SELECT string_agg(id || '=' || group_id || name || value, ',' "
      "ORDER BY id) FROM tbl_setting_para))");
}

// No init runs here, so what is tested is today's reader and writer on the schema and triggers
// that came with the dump.
TEST(PgOlderStoreTest, AStoreOfTheFirstLogVersionIsReadAndFollowedAsItIs) {
  OlderStore older;
  Follower follower(older.reader());
  EXPECT_TRUE(follower.store->hasChangeLog());
  EXPECT_STREQ(follower.store->changeCheckKind(), "change notices");
  EXPECT_EQ(follower.tree.describe(), kOlderTree);
  EXPECT_EQ(follower.last.epoch, kOlderEpoch);
  EXPECT_EQ(follower.last.version, kOlderVersion);
  std::list<SimGroup> listed;
  ASSERT_EQ(follower.store->selectAll(listed), kSettingDbOk);
  // All five groups of the dump, the empty one included.
  EXPECT_EQ(listed.size(), 5u);
  // Its own triggers log the commits of a later writer.
  ASSERT_EQ(openWriter(older.writer())->setEntry("/oxil/agents/ag2/", "agentid", "22"),
            kSettingDbOk);
  bool full = true;
  ASSERT_TRUE(follower.follow(full));
  EXPECT_FALSE(full);
  // One commit through the writer is one version, so 14 becomes 15.
  EXPECT_EQ(follower.last.version, kOlderVersion + 1);
  EXPECT_EQ(follower.tree.describe(), fullLoad(older.reader()));
  EXPECT_NE(follower.tree.describe().find("agentid=22"), std::string::npos);
}

TEST(PgOlderStoreTest, InitUpgradesItInPlaceAndSaysAnythingMayHaveChangedOnce) {
  OlderStore older;
  Follower follower(older.reader());
  // The settings before the upgrade, which must come out of it unchanged.
  const std::string rows = settingsRows(older.writer());
  initStore(older.writer());
  EXPECT_EQ(settingsRows(older.writer()), rows);
  EXPECT_EQ(PgCluster::exec(older.writer(), "SELECT version FROM tbl_setting_schema"),
            std::to_string(kPgChangeLogVersion));
  bool full = false;
  ASSERT_TRUE(follower.follow(full));
  EXPECT_TRUE(full);
  // The old log cannot show whether a trigger was ever off, so the upgrade is expected to send
  // each reader one whole tree.
  EXPECT_EQ(follower.last.reason, FullLoadReason::kTruncated)
      << fullLoadReasonName(follower.last.reason);
  // The upgrade keeps the epoch. To a reader it is the same store one version on, 15 after 14.
  EXPECT_EQ(follower.last.epoch, kOlderEpoch);
  EXPECT_EQ(follower.last.version, kOlderVersion + 1);
  // Once: init again changes nothing, commits are change sets again, and
  // the upgraded log notices a trigger that was off.
  const std::string all = everyRow(older.writer());
  initStore(older.writer());
  EXPECT_EQ(everyRow(older.writer()), all) << "init again changed a row";
  // The follower took the whole tree once and is now at the version of the upgrade, so with
  // nothing new it gets an empty change set.
  ASSERT_TRUE(follower.follow(full));
  EXPECT_FALSE(full);
  ASSERT_EQ(openWriter(older.writer())->setEntry("/oxil/agents/ag1/", "agentid", "21"),
            kSettingDbOk);
  ASSERT_TRUE(follower.follow(full));
  EXPECT_FALSE(full);
  PgCluster::exec(older.writer(),
                  "ALTER TABLE tbl_setting_para DISABLE TRIGGER USER; "
                  "UPDATE tbl_setting_para SET value = '23' WHERE value = '21'; "
                  "ALTER TABLE tbl_setting_para ENABLE TRIGGER USER; "
                  "INSERT INTO tbl_setting_group(name) VALUES ('/oxil/later/')");
  // The insert is what brings the news: it is the first logged statement after the gap, and the
  // follower must then load in full to see the 23.
  ASSERT_TRUE(follower.follow(full));
  EXPECT_TRUE(full);
  EXPECT_EQ(follower.tree.describe(), fullLoad(older.reader()));
  EXPECT_NE(follower.tree.describe().find("agentid=23"), std::string::npos);
}

TEST(PgOlderStoreTest, AHostFollowsCommitsOnItAcrossTheUpgrade) {
  OlderStore older;
  // The host finds the store through its environment, so it is this one process that lives through
  // the upgrade, with the connection and cache it has.
  testsupport::HostProcess host(YOLCONFIG_STORE_WORKER, std::map<std::string, std::string>{
                                                            {kSettingsDbVariable, older.reader()}});
  // 11 is the agentid of ag1 in the dump, the agent that the alarm service names.
  ASSERT_EQ(host.ask("lookup alarm"), "0 11 1");
  setAgentId(older.writer(), "31");
  // Compares the first three characters alone; what follows "ok " in the answer is not checked.
  EXPECT_EQ(host.ask("until alarm 0 31 1 5").substr(0, 3), "ok ");
  // Init runs while the host is connected. The next change must reach it without a restart.
  initStore(older.writer());
  setAgentId(older.writer(), "32");
  EXPECT_EQ(host.ask("until alarm 0 32 1 5").substr(0, 3), "ok ");
  PgCluster::exec(older.writer(),
                  "ALTER TABLE tbl_setting_para DISABLE TRIGGER USER; "
                  "UPDATE tbl_setting_para SET value = '33' WHERE value = '32'; "
                  "ALTER TABLE tbl_setting_para ENABLE TRIGGER USER");
  // A commit elsewhere: the upgraded log says anything may have changed.
  ASSERT_EQ(openWriter(older.writer())->setEntry("/oxil/empty/", "k", "v"), kSettingDbOk);
  EXPECT_EQ(host.ask("until alarm 0 33 1 5").substr(0, 3), "ok ");
  // Billing belongs to ag2, whose agentid 12 no step touched, so the reloads must not have
  // disturbed it.
  EXPECT_EQ(host.ask("lookup billing"), "0 12 1");
}

TEST(PgOlderStoreTest, AStoreOfALaterLogVersionIsRefusedByReadersAndInit) {
  OlderStore older;
  // Brings the store to the present log version first, so that tbl_setting_schema has the row that
  // is raised next.
  initStore(older.writer());
  const std::string newer = std::to_string(kPgChangeLogVersion + 1);
  PgCluster::exec(older.writer(), "UPDATE tbl_setting_schema SET version = " + newer);
  std::unique_ptr<SettingsStore> store;
  std::string error;
  // Refused at opening, before any row is read, since a later log may follow rules this reader
  // does not know.
  EXPECT_EQ(openSettingsStore(older.reader(), store, error), kSettingDbNotSettingsDb);
  EXPECT_FALSE(store);
  // The message must say what is wrong, which version was found and up to which one this release
  // goes.
  for (const std::string& part : {std::string("made by a newer release"), "version " + newer,
                                  "up to " + std::to_string(kPgChangeLogVersion)}) {
    EXPECT_NE(error.find(part), std::string::npos) << part << " in: " << error;
  }
  const std::string rows = everyRow(older.writer());
  std::unique_ptr<SettingsWriter> admin;
  // Opening for init succeeds; the refusal comes from `createSchema`, which must not downgrade the
  // store.
  ASSERT_EQ(openSettingsWriter(older.writer(), true, admin, error), kSettingDbOk) << error;
  EXPECT_EQ(admin->createSchema(), kSettingDbQueryFailed);
  EXPECT_NE(admin->lastError().find("made by a newer release"), std::string::npos)
      << admin->lastError();
  EXPECT_EQ(everyRow(older.writer()), rows) << "a refused init changed a row";
  // `everyRow` does not read tbl_setting_schema, so the version kept there is checked on its own.
  EXPECT_EQ(PgCluster::exec(older.writer(), "SELECT version FROM tbl_setting_schema"), newer);
}

}  // namespace
}  // namespace oxilsettingsdb
