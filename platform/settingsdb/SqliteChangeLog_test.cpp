// The SQLite change log: every write, by our writer or by any other program,
// is logged so that the base a reader holds plus the change set since its
// version is exactly what a full load gives; and whenever the log cannot
// account for the changes, the load is full.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>

#include "SettingsFixture.h"
#include "SqliteStore.h"
#include "SqliteTestSql.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using sqlitetest::kDropChangeLog;
using sqlitetest::runShell;
using sqlitetest::runSql;
using testsupport::FixtureTree;
using testsupport::openWriter;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

// The entry's own id is the key in Tree::entries, so an entry moved to another group keeps its key
// and differs in `group` alone.
struct Entry {
  std::int64_t group;
  std::string name;
  std::string value;
  bool operator==(const Entry& o) const {
    return group == o.group && name == o.name && value == o.value;
  }
};

// The tree as plain maps by id: what a reader would hold.
struct Tree {
  std::map<std::int64_t, std::string> groups;
  std::map<std::int64_t, Entry> entries;

  bool operator==(const Tree& o) const { return groups == o.groups && entries == o.entries; }

  // The maps are ordered by id, so equal trees give equal text whatever order the rows came in.
  // The tests compare this text because a mismatch then prints both trees.
  std::string text() const {
    std::ostringstream out;
    for (const auto& [id, path] : groups) out << id << " " << path << "\n";
    for (const auto& [id, e] : entries) {
      out << "  " << id << " in " << e.group << ": " << e.name << "=" << e.value << "\n";
    }
    return out.str();
  }
};

// Collects a load's rows.
class TreeSink final : public StoreRowSink {
 public:
  Tree rows;
  // The groups reported through changed(), including deleted ones, for which no row follows.
  std::set<std::int64_t> changedIds;
  // Set once a load reports the same group twice; the tests require each changed group to be named
  // once.
  bool repeatedChange = false;

  bool group(std::int64_t id, std::string_view path) override {
    // Copied, so that the tree does not depend on the memory behind the store's view.
    rows.groups[id] = std::string(path);
    return true;
  }
  bool entry(std::int64_t groupId, std::int64_t id, std::string_view name,
             std::string_view value) override {
    rows.entries[id] = Entry{groupId, std::string(name), std::string(value)};
    return true;
  }
  bool changed(std::int64_t groupId) override {
    repeatedChange = repeatedChange || !changedIds.insert(groupId).second;
    return true;
  }
};

// What a reader does with a change set: drops each changed group with its
// entries, then takes the set's rows.
Tree applied(Tree base, const TreeSink& set) {
  // Dropping comes before adding. When entry 2 moves from group 1 to 3, both groups and entries 1
  // and 2 go; the set then brings back group 1 with entry 1 and group 3 with entry 2. A deleted
  // group has no rows in the set and stays gone.
  for (const std::int64_t id : set.changedIds) {
    base.groups.erase(id);
    for (auto it = base.entries.begin(); it != base.entries.end();) {
      // erase() returns the next position, which is why the loop head has no increment.
      it = it->second.group == id ? base.entries.erase(it) : std::next(it);
    }
  }
  for (const auto& [id, path] : set.rows.groups) base.groups[id] = path;
  for (const auto& [id, e] : set.rows.entries) base.entries[id] = e;
  return base;
}

// A failure is recorded but does not stop the test, so callers assert that the pointer is set
// before they use it.
std::unique_ptr<SettingsStore> openStore(const std::string& location) {
  std::unique_ptr<SettingsStore> store;
  std::string error;
  EXPECT_EQ(openSqliteStore(location, store, error), kSettingDbOk) << location << ": " << error;
  return store;
}

// Loads everything, checks that the store calls it a full load that was asked for, and returns the
// epoch and version later change sets start from. It uses EXPECT because a fatal gtest assertion
// cannot stand in a function that returns a value.
StoreLoad loadAll(SettingsStore& store, TreeSink& sink) {
  StoreLoad load;
  EXPECT_EQ(store.loadAll(sink, load), kSettingDbOk) << store.lastError();
  EXPECT_TRUE(load.full);
  EXPECT_EQ(load.reason, FullLoadReason::kAsked);
  return load;
}

// Groups 1 /a/ (entries 1, 2), 2 /b/ (entry 3), 3 /c/ (none).
const FixtureTree kTree = {{"/a/", {{"k", "1"}, {"j", "2"}}}, {"/b/", {{"k", "3"}}}, {"/c/", {}}};

// Each case loads a base, lets another connection write, and asks the still open reader for the
// changes. The set must name exactly the expected groups, and applied to the base it must equal a
// fresh full load.
TEST(SqliteChangeLogTest, BasePlusChangeSetIsTheFullLoadForEveryKindOfWrite) {
  // The ways a write arrives: plain SQL on another connection, the sqlite3 shell as a separate
  // program, and two calls of the library's writer.
  enum How { kSql, kShell, kSetEntry, kReplaceGroups };
  const struct {
    const char* what;
    How how;
    std::string sql;  // for kSql and kShell
    // Old and new owners both count: renumbering group 3 to 9 gives 3 and 9, and moving entry 2
    // from group 1 gives 1 and 3. The tree uses group ids 1 to 3, so a new group gets 4.
    std::set<std::int64_t> changed;
  } cases[] = {
      {"nothing", kSql, "SELECT 1", {}},
      {"entry inserted",
       kSql,
       "INSERT INTO tbl_setting_para(group_id, name, value) VALUES(2, 'n', 'v')",
       {2}},
      {"entry updated", kSql, "UPDATE tbl_setting_para SET value = 'x' WHERE id = 1", {1}},
      {"entry deleted", kSql, "DELETE FROM tbl_setting_para WHERE id = 3", {2}},
      {"every entry deleted", kSql, "DELETE FROM tbl_setting_para", {1, 2}},
      {"entry moved to another group",
       kSql,
       "UPDATE tbl_setting_para SET group_id = 3 WHERE id = 2",
       {1, 3}},
      {"group created", kSql, "INSERT INTO tbl_setting_group(name) VALUES('/d/')", {4}},
      {"group renamed", kSql, "UPDATE tbl_setting_group SET name = '/z/' WHERE id = 3", {3}},
      {"group given another id", kSql, "UPDATE tbl_setting_group SET id = 9 WHERE id = 3", {3, 9}},
      {"group deleted with its entries",
       kSql,
       "DELETE FROM tbl_setting_para WHERE group_id = 1; DELETE FROM tbl_setting_group WHERE id = "
       "1",
       {1}},
      {"several writes in one transaction",
       kSql,
       "BEGIN; UPDATE tbl_setting_para SET value = 'y' WHERE id = 3; "
       "INSERT INTO tbl_setting_group(name) VALUES('/e/'); "
       "INSERT INTO tbl_setting_para(group_id, name, value) VALUES(4, 'm', 'w'); COMMIT",
       {2, 4}},
      {"sqlite3 shell",
       kShell,
       "UPDATE tbl_setting_para SET value = 'shell' WHERE id = 2; "
       "INSERT INTO tbl_setting_group(name) VALUES('/s/')",
       {1, 4}},
      // REPLACE deletes the rows in its way without their delete triggers.
      {"entry replaced by another group's entry of its id",
       kSql,
       "INSERT OR REPLACE INTO tbl_setting_para(id, group_id, name, value) VALUES(1, 2, 'k', 'r')",
       {1, 2}},
      {"REPLACE INTO an entry id, by the sqlite3 shell",
       kShell,
       "REPLACE INTO tbl_setting_para(id, group_id, name, value) VALUES(3, 1, 'n', 'v')",
       {1, 2}},
      {"entry given another group's entry id",
       kSql,
       "UPDATE OR REPLACE tbl_setting_para SET id = 3 WHERE id = 1",
       {1, 2}},
      {"group replaced by a new one of its path",
       kSql,
       "REPLACE INTO tbl_setting_group(name) VALUES('/b/')",
       {2, 4}},
      {"group renamed onto another group's path",
       kSql,
       "UPDATE OR REPLACE tbl_setting_group SET name = '/b/' WHERE id = 3",
       {2, 3}},
      {"group replacing one by id and another by path",
       kSql,
       "INSERT OR REPLACE INTO tbl_setting_group(id, name) VALUES(1, '/b/')",
       {1, 2}},
      {"REPLACE that replaces nothing",
       kSql,
       "INSERT OR REPLACE INTO tbl_setting_para(id, group_id, name, value) VALUES(50, 3, 'n', 'v')",
       {3}},
      {"writer setEntry", kSetEntry, "", {2}},
      {"writer replaceGroups", kReplaceGroups, "", {1, 4}},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, since the expected ids count from the untouched tree.
    SettingsFixture fixture(kTree, StoreKind::kSqlite);
    // Opened before the write, so the change has to reach a connection that already holds a base.
    auto store = openStore(fixture.location());
    ASSERT_TRUE(store) << c.what;
    EXPECT_TRUE(store->hasChangeLog()) << c.what;
    TreeSink base;
    const StoreLoad before = loadAll(*store, base);
    ASSERT_TRUE(before.logged) << c.what;
    EXPECT_NE(before.epoch, 0u) << c.what;
    switch (c.how) {
      case kSql:
        runSql(fixture.location(), c.sql);
        break;
      case kShell:
        runShell(fixture.location(), c.sql);
        break;
      case kSetEntry:
        // The entry exists already as number 3 in group 2, so this changes its value and reports
        // group 2.
        ASSERT_EQ(openWriter(fixture.location())->setEntry("/b/", "k", "set"), kSettingDbOk);
        break;
      case kReplaceGroups:
        // Group /a/ keeps id 1 and gets new entries, /new/ becomes group 4; /b/ and /c/ are not in
        // the list and must not be reported.
        ASSERT_EQ(openWriter(fixture.location())
                      ->replaceGroups({{"", "/a/", {{"r", "1"}}}, {"", "/new/", {{"q", "2"}}}}),
                  kSettingDbOk);
        break;
    }
    TreeSink set;
    StoreLoad load;
    ASSERT_EQ(store->loadChangesSince(before.epoch, before.version, set, load), kSettingDbOk)
        << c.what << ": " << store->lastError();
    EXPECT_FALSE(load.full) << c.what;
    EXPECT_EQ(load.reason, FullLoadReason::kNone) << c.what;
    EXPECT_TRUE(load.logged) << c.what;
    EXPECT_EQ(load.epoch, before.epoch) << c.what;
    // Compares two truths: the version must grow when groups changed, and must stay the same for
    // the case that only selects.
    EXPECT_EQ(load.version > before.version, !c.changed.empty()) << c.what;
    EXPECT_EQ(set.changedIds, c.changed) << c.what;
    EXPECT_FALSE(set.repeatedChange) << c.what;
    TreeSink now;
    loadAll(*store, now);
    // The main promise: the base with the set applied is what a full load gives.
    EXPECT_EQ(applied(base.rows, set).text(), now.rows.text()) << c.what;
    // Guards the table itself: a case that expects changes must leave a tree that differs from the
    // base.
    EXPECT_EQ(now.rows == base.rows, c.changed.empty()) << c.what;
    // From the new version on, nothing more.
    TreeSink none;
    // The same load serves as starting point and result; the epoch and version are passed by
    // value, so overwriting it does no harm.
    ASSERT_EQ(store->loadChangesSince(load.epoch, load.version, none, load), kSettingDbOk);
    EXPECT_FALSE(load.full) << c.what;
    EXPECT_TRUE(none.changedIds.empty() && none.rows.groups.empty()) << c.what;
  }
}

// Each case makes the reader's epoch or version useless, or takes the log away, and then changes
// entry 1. The store must answer with every row and the matching reason, never with a change set
// that has gaps.
TEST(SqliteChangeLogTest, WhatTheLogCannotAccountForIsAFullLoad) {
  enum Case { kPastHorizon, kOtherEpoch, kRenewedEpoch, kAheadOfStore, kNoLog, kNoVersionRow };
  const struct {
    const char* what;
    Case which;
    // Whether the store has a usable log; without one a later load cannot be incremental, and the
    // last step is skipped.
    bool logged;
    FullLoadReason reason;
  } cases[] = {
      {"since behind the pruning horizon", kPastHorizon, true, FullLoadReason::kBehindHorizon},
      {"another epoch", kOtherEpoch, true, FullLoadReason::kOtherEpoch},
      {"epoch renewed after a restore", kRenewedEpoch, true, FullLoadReason::kOtherEpoch},
      {"since ahead of the store", kAheadOfStore, true, FullLoadReason::kAheadOfStore},
      {"store without the log", kNoLog, false, FullLoadReason::kNoLog},
      {"log without its version row", kNoVersionRow, false, FullLoadReason::kNoLog},
  };
  for (const auto& c : cases) {
    SettingsFixture fixture(kTree, StoreKind::kSqlite);
    // The log is damaged before the store is opened, so the connection never sees it whole.
    if (c.which == kNoLog) {
      runSql(fixture.location(), kDropChangeLog);
    } else if (c.which == kNoVersionRow) {
      runSql(fixture.location(), "DELETE FROM tbl_setting_version");
    }
    auto store = openStore(fixture.location());
    ASSERT_TRUE(store) << c.what;
    TreeSink base;
    const StoreLoad before = loadAll(*store, base);
    EXPECT_EQ(before.logged, c.logged) << c.what;
    EXPECT_EQ(store->hasChangeLog(), c.logged) << c.what;
    // Copies, so that a case can falsify what the reader claims to hold while `before` stays for
    // comparison.
    std::uint64_t epoch = before.epoch;
    std::uint64_t since = before.version;
    switch (c.which) {
      case kPastHorizon:
        // More rows than the log keeps versions, in one statement.
        runSql(fixture.location(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 11000) "
               "INSERT INTO tbl_setting_para(group_id, name, value) SELECT 3, 'n' || i, i FROM n");
        break;
      case kOtherEpoch:
        // Flipping the lowest bit gives a different epoch whatever its value was.
        epoch ^= 1;
        break;
      case kRenewedEpoch:
        // Here the store's epoch moves and the reader's stays, the reverse of the case above.
        ASSERT_EQ(openWriter(fixture.location())->renewChangeLogEpoch(), kSettingDbOk);
        break;
      case kAheadOfStore:
        // Far enough ahead that the single update below cannot catch up with it.
        since += 1000;
        break;
      case kNoLog:
      case kNoVersionRow:
        break;
    }
    // A real change after the base: a load that wrongly reported nothing new would miss the value
    // "after".
    runSql(fixture.location(), "UPDATE tbl_setting_para SET value = 'after' WHERE id = 1");
    TreeSink set;
    StoreLoad load;
    ASSERT_EQ(store->loadChangesSince(epoch, since, set, load), kSettingDbOk)
        << c.what << ": " << store->lastError();
    EXPECT_TRUE(load.full) << c.what;
    EXPECT_EQ(load.reason, c.reason) << c.what << ": " << fullLoadReasonName(load.reason);
    EXPECT_EQ(load.logged, c.logged) << c.what;
    // A full load reports no changed groups, since its rows replace everything the reader had.
    EXPECT_TRUE(set.changedIds.empty()) << c.what;
    TreeSink now;
    const StoreLoad after = loadAll(*store, now);
    EXPECT_EQ(set.rows.text(), now.rows.text()) << c.what;
    EXPECT_EQ(now.rows.entries.at(1).value, "after") << c.what;
    if (c.which == kRenewedEpoch) {
      EXPECT_NE(after.epoch, before.epoch) << c.what;
    }
    // The epoch and version of the full load are the store's own, so a reader that came with wrong
    // ones recovers. Entry 3 belongs to group 2, which is all that may be reported.
    if (c.logged) {
      // And from where the full load left off, incremental again.
      runSql(fixture.location(), "UPDATE tbl_setting_para SET value = 'again' WHERE id = 3");
      TreeSink next;
      ASSERT_EQ(store->loadChangesSince(load.epoch, load.version, next, load), kSettingDbOk);
      EXPECT_FALSE(load.full) << c.what;
      EXPECT_EQ(next.changedIds, std::set<std::int64_t>{2}) << c.what;
    }
  }
}

// Takes the log away, keeps a reader open, runs init twice and checks that the rows are the same
// while the log now works.
TEST(SqliteChangeLogTest, InitAddsTheLogToAnOldStoreWithoutTouchingItsRows) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  // A store as made before the log: the two tables and their index only.
  runSql(fixture.location(), kDropChangeLog);
  // Opened while there is no log: the same connection must notice later that one has been added.
  auto store = openStore(fixture.location());
  ASSERT_TRUE(store);
  TreeSink old;
  loadAll(*store, old);
  {
    // This scope closes the writer before the reader goes on.
    std::unique_ptr<SettingsWriter> writer;
    std::string error;
    ASSERT_EQ(openSettingsWriter(fixture.location(), true, writer, error), kSettingDbOk) << error;
    ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
    // Init must be repeatable: the second run finds the schema in place and still succeeds.
    ASSERT_EQ(writer->createSchema(), kSettingDbOk) << "a second init: " << writer->lastError();
  }
  TreeSink now;
  const StoreLoad load = loadAll(*store, now);
  EXPECT_TRUE(load.logged);
  EXPECT_TRUE(store->hasChangeLog());
  EXPECT_NE(load.epoch, 0u);
  EXPECT_EQ(now.rows.text(), old.rows.text());
  // A reader that knows of no version reloads in full; from this one on,
  // changes only.
  TreeSink fromNothing;
  StoreLoad nothing;
  // The epoch is right and the version is 0, so the full load follows from the version alone.
  ASSERT_EQ(store->loadChangesSince(load.epoch, 0, fromNothing, nothing), kSettingDbOk);
  EXPECT_TRUE(nothing.full);
  // A renamed group is reported by its id, which stays 2, and not by either path.
  runSql(fixture.location(), "UPDATE tbl_setting_group SET name = '/renamed/' WHERE id = 2");
  TreeSink set;
  StoreLoad changes;
  ASSERT_EQ(store->loadChangesSince(load.epoch, load.version, set, changes), kSettingDbOk);
  EXPECT_FALSE(changes.full);
  EXPECT_EQ(set.changedIds, std::set<std::int64_t>{2});
}

// A store made by release 1 (change-log schema version 1), rebuilt from its
// dump by the sqlite3 shell, in both journal modes: read and followed as it
// is, upgraded in place by init, which says that anything may have changed,
// and followed on, REPLACE included.
TEST(SqliteChangeLogTest, AStoreOfReleaseOneIsFollowedAndUpgradedInPlaceByInit) {
  // The journal mode decides how a reader notices commits, so the whole course runs once in each.
  for (const std::string mode : {"WAL", "DELETE"}) {
    const std::string where = "journal mode " + mode;
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/release1.db";
    // The shell's .read command runs the dump, whose path comes in through the macro.
    runShell(file, std::string(".read ") + RELEASE1_STORE_SQL);
    // WAL mode is recorded in the file, so it outlasts this connection and the store opened next
    // finds it.
    runSql(file, "PRAGMA journal_mode = " + mode);
    auto store = openStore(file);
    ASSERT_TRUE(store) << where;
    EXPECT_TRUE(store->hasChangeLog()) << where;
    TreeSink base;
    const StoreLoad first = loadAll(*store, base);
    EXPECT_TRUE(first.logged) << where;
    // These two numbers are the ones the dump carries: the store has to read them and not start an
    // epoch of its own.
    EXPECT_EQ(first.epoch, 2506674523216122755u) << where;
    EXPECT_EQ(first.version, 16u) << where;
    ASSERT_EQ(base.rows.groups.size(), 4u) << where << ":\n" << base.rows.text();
    EXPECT_EQ(base.rows.groups.at(1), "/oxil/sac/services/alarm/") << where;
    EXPECT_EQ(base.rows.entries.size(), 10u) << where;
    EXPECT_EQ(base.rows.entries.at(3).value, "14") << where;

    runShell(file, "UPDATE tbl_setting_para SET value = '15' WHERE id = 3");
    TreeSink set;
    StoreLoad load;
    ASSERT_EQ(store->loadChangesSince(first.epoch, first.version, set, load), kSettingDbOk)
        << where << ": " << store->lastError();
    EXPECT_FALSE(load.full) << where;
    // Entry 3 lies in group 1, and the log in its old form is enough to say so.
    EXPECT_EQ(set.changedIds, std::set<std::int64_t>{1}) << where;
    // The tree a reader holds before the upgrade; init must leave exactly these rows.
    const Tree followed = applied(base.rows, set);

    // The first run upgrades and the second finds nothing to do, which the version check below
    // relies on.
    for (int run = 0; run < 2; ++run) {
      std::unique_ptr<SettingsWriter> writer;
      std::string error;
      ASSERT_EQ(openSettingsWriter(file, false, writer, error), kSettingDbOk) << error;
      ASSERT_EQ(writer->createSchema(), kSettingDbOk) << where << ": " << writer->lastError();
    }
    EXPECT_EQ(testsupport::sqliteValue(file, "SELECT version FROM tbl_setting_schema"), "2")
        << where;
    TreeSink upgraded;
    StoreLoad after;
    // No row changed, yet the load is full: the upgrade cuts the log off, so a reader from before
    // it cannot be told what changed.
    ASSERT_EQ(store->loadChangesSince(load.epoch, load.version, upgraded, after), kSettingDbOk)
        << where << ": " << store->lastError();
    EXPECT_TRUE(after.full) << where;
    EXPECT_EQ(after.reason, FullLoadReason::kTruncated) << where;
    EXPECT_EQ(after.epoch, first.epoch) << where << ": an upgrade is no restore";
    // One step for both runs together: from version 17 the store must be at 18, and 19 would mean
    // that the second run had upgraded again.
    EXPECT_EQ(after.version, load.version + 1) << where << ": the second init changed nothing";
    EXPECT_EQ(upgraded.rows.text(), followed.text()) << where << ": init touches no row";

    runShell(file,
             "INSERT OR REPLACE INTO tbl_setting_para(id, group_id, name, value) "
             "VALUES(7, 1, 'x', 'y')");
    TreeSink replaced;
    ASSERT_EQ(store->loadChangesSince(after.epoch, after.version, replaced, load), kSettingDbOk)
        << where;
    EXPECT_FALSE(load.full) << where;
    // Group 1 gets the new row and group 3 is where entry 7 was before. The row that REPLACE
    // removed must be reported too, or a reader would keep it.
    EXPECT_EQ(replaced.changedIds, (std::set<std::int64_t>{1, 3})) << where;
  }
}

// A store whose change log a later release made is neither read nor
// touched by init: the reason names both versions.
TEST(SqliteChangeLogTest, AStoreOfANewerReleaseIsRefusedByReaderAndInit) {
  // Raises the recorded schema version to 3, one above what this code reads, then tries the reader
  // and init. Both must refuse with the same message and leave the store as it was.
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  runSql(fixture.location(), "UPDATE tbl_setting_schema SET version = 3");
  const std::string expected =
      "made by a newer release: the store's change log is at schema version 3, and this "
      "release reads up to version 2";
  std::unique_ptr<SettingsStore> store;
  std::string error;
  EXPECT_EQ(openSqliteStore(fixture.location(), store, error), kSettingDbNotSettingsDb);
  EXPECT_NE(error.find(expected), std::string::npos) << error;
  // Kept to show afterwards that the refused init did not move the change log.
  const std::string version =
      testsupport::sqliteValue(fixture.location(), "SELECT version FROM tbl_setting_version");
  std::unique_ptr<SettingsWriter> writer;
  // The refusal may come when the writer opens or when init runs; the test accepts either, as long
  // as the reason names both versions.
  if (openSettingsWriter(fixture.location(), false, writer, error) == kSettingDbOk) {
    EXPECT_EQ(writer->createSchema(), kSettingDbNotSettingsDb);
    EXPECT_NE(writer->lastError().find(expected), std::string::npos) << writer->lastError();
  } else {
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
  // The log's version and the schema version must both be as before, so init wrote nothing it
  // would have to take back.
  EXPECT_EQ(testsupport::sqliteValue(fixture.location(), "SELECT version FROM tbl_setting_version"),
            version);
  EXPECT_EQ(testsupport::sqliteValue(fixture.location(), "SELECT version FROM tbl_setting_schema"),
            "3");
}

// Breaks loads off at different rows, by refusal and by exception, then lets another connection
// write and the same reader load again. A read transaction left open would fail the write.
TEST(SqliteChangeLogTest, ALoadStoppedByTheSinkReleasesTheStore) {
  // A sink that refuses (its bound) or throws at its n-th row.
  class Stopping final : public StoreRowSink {
   public:
    // `at` counts from 1, and groups, entries and changed ids all count as rows, so the stop can
    // fall in any phase of a load.
    Stopping(int at, bool throws) : at_(at), throws_(throws) {}
    bool group(std::int64_t, std::string_view) override { return row(); }
    bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
      return row();
    }
    bool changed(std::int64_t) override { return row(); }

   private:
    bool row() {
      // With `at` 3, the first two rows are accepted and the third refuses or throws.
      if (++rows_ < at_) return true;
      if (throws_) throw std::bad_alloc();
      return false;
    }
    int at_;
    bool throws_;
    int rows_ = 0;
  };
  for (const bool changes : {false, true}) {
    for (const bool throws : {false, true}) {
      // All three stops are reached: the full load has 4 groups and 3 entries, 7 rows, and the
      // change set names 3 changed groups and brings 3 groups and 3 entries, 9 rows.
      for (const int at : {1, 3, 6}) {
        const std::string where = std::string(changes ? "change set" : "full load") +
                                  (throws ? " throwing" : " refusing") + " at row " +
                                  std::to_string(at);
        // Rollback journal: a read left open would hold the lock a writer needs.
        SettingsFixture fixture(kTree, StoreKind::kSqlite);
        auto store = openStore(fixture.location());
        ASSERT_TRUE(store) << where;
        TreeSink base;
        const StoreLoad before = loadAll(*store, base);
        // Written before the load that is stopped, so that the change set has rows to stop at:
        // groups 1 and 2 through their entries, and the new group 4.
        runSql(fixture.location(),
               "UPDATE tbl_setting_para SET value = 'v'; INSERT INTO tbl_setting_group(name) "
               "VALUES('/n/')");
        Stopping sink(at, throws);
        StoreLoad load;
        int code = kSettingDbOk;
        bool threw = false;
        // An exception from the sink must pass through the store to the caller, and the read must
        // still be ended on the way.
        try {
          code = changes ? store->loadChangesSince(before.epoch, before.version, sink, load)
                         : store->loadAll(sink, load);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        EXPECT_EQ(threw, throws) << where;
        // After a throw no code was returned and `code` still has its starting value, so it is
        // checked for refusals alone.
        if (!throws) {
          EXPECT_EQ(code, kSettingDbTooLarge) << where;
        }
        // A plain connection with no busy timeout: a lock still held by the stopped load makes the
        // delete fail at once with SQLITE_BUSY.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(fixture.location().c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "DELETE FROM tbl_setting_para", nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << where << ": " << sqlite3_errmsg(other);
        sqlite3_close(other);
        TreeSink after;
        StoreLoad next;
        // The same reader must be usable again. It starts from the old version, and with every
        // entry deleted no entry row may come.
        ASSERT_EQ(store->loadChangesSince(before.epoch, before.version, after, next), kSettingDbOk)
            << where << ": " << store->lastError();
        EXPECT_TRUE(after.rows.entries.empty()) << where;
      }
    }
  }
}

// Counts rows only, as a cache that keeps nothing would.
class CountingSink final : public StoreRowSink {
 public:
  std::size_t rows = 0;
  // Counts and accepts in one expression: the counter is at least 1 after the increment, so the
  // answer is true.
  bool group(std::int64_t, std::string_view) override { return ++rows != 0; }
  bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
    return ++rows != 0;
  }
  bool changed(std::int64_t) override { return ++rows != 0; }
};

// Uses the steady clock, which adjustments of the system time do not move.
double secondsOf(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Run by hand: --gtest_also_run_disabled_tests --gtest_filter=*Measure*
TEST(SqliteChangeLogTest, DISABLED_MeasureAChangeOnALargeStoreAndTheTriggersWriteCost) {
  // With two entries for each group the store holds 600000 entries, so a full load brings 900000
  // rows.
  constexpr int kGroups = 300000;
  // One transaction for all inserts, so the comparison shows the triggers' cost and not that of
  // many commits.
  const std::string bulk =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kGroups) +
      ") INSERT INTO tbl_setting_group(name) SELECT '/oxil/sac/services/s' || i || '/' FROM n; "
      "INSERT INTO tbl_setting_para(group_id, name, value) SELECT id, 'svctype', 'x' || id "
      "FROM tbl_setting_group; INSERT INTO tbl_setting_para(group_id, name, value) "
      "SELECT id, 'moduleid', id FROM tbl_setting_group; COMMIT";
  SettingsFixture logged({}, StoreKind::kSqlite);
  SettingsFixture plain({}, StoreKind::kSqlite);
  // The two stores differ in the log alone; both get the same journal mode and the same inserts.
  runSql(plain.location(), kDropChangeLog);
  for (const SettingsFixture* f : {&logged, &plain})
    runSql(f->location(), "PRAGMA journal_mode = WAL");
  const double withTriggers = secondsOf([&] { runSql(logged.location(), bulk); });
  const double without = secondsOf([&] { runSql(plain.location(), bulk); });
  std::printf(
      "bulk insert of %d groups and %d entries: %.3f s with the log's triggers, %.3f s "
      "without (%.2fx)\n",
      kGroups, 2 * kGroups, withTriggers, without, withTriggers / without);
  auto store = openStore(logged.location());
  ASSERT_TRUE(store);
  CountingSink all;
  StoreLoad load;
  // Starts above any real time; taking the least of several runs leaves out those disturbed by
  // other work.
  double full = 1e9;
  for (int i = 0; i < 3; ++i) {
    // Reset for each run, so that the printed number is the rows of one load and not of three.
    all.rows = 0;
    // A failed assertion in here leaves the lambda, not the test. The last run's version is the
    // base of the first change below.
    full = std::min(full, secondsOf([&] { ASSERT_EQ(store->loadAll(all, load), kSettingDbOk); }));
  }
  double changes = 1e9;
  std::size_t changeRows = 0;
  for (int i = 0; i < 20; ++i) {
    // Copied because the load below writes its result into the same variable; each round thus asks
    // for the one update made in it.
    const StoreLoad base = load;
    // Entries 1000 to 1019 are changed one after another, each once, so every round has a single
    // changed group.
    runSql(logged.location(), "UPDATE tbl_setting_para SET value = 'v" + std::to_string(i) +
                                  "' WHERE id = " + std::to_string(1000 + i));
    CountingSink set;
    changes = std::min(changes, secondsOf([&] {
                         ASSERT_EQ(store->loadChangesSince(base.epoch, base.version, set, load),
                                   kSettingDbOk);
                       }));
    // A full load would be correct too, but would be timed as a change set and spoil the ratio.
    ASSERT_FALSE(load.full);
    // Rows of the last round: the changed group's id, its group row and its entries.
    changeRows = set.rows;
  }
  std::printf(
      "one entry changed on %d groups: loadChangesSince %.1f us (%zu rows), loadAll "
      "%.1f ms (%zu rows): ratio %.0f\n",
      kGroups, changes * 1e6, changeRows, full * 1e3, all.rows, full / changes);
}

}  // namespace
}  // namespace oxilsettingsdb
