// A host whose location lists a primary and its streaming hot standby
// (libpq's failover): it keeps answering while the servers come and go, and
// a commit on the primary reaches it through the standby. Runs on a cluster
// of its own (tests/pg/cluster start --standby), since it stops servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "AlarmStore.h"
#include "HostProcess.h"
#include "IgnoredRows.h"
#include "PgCluster.h"
#include "PgStore.h"
#include "StandbyWaits.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using testsupport::HostProcess;
using testsupport::IgnoredRows;
using testsupport::PgCluster;
using testsupport::PgDatabase;
using testsupport::setAgentId;
using testsupport::waitUntil;

void writeStore(const std::string& location, const std::string& agentId) {
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(location, true, writer, error), kSettingDbOk) << error;
  ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
  ASSERT_EQ(
      writer->replaceGroups({{"",
                              "/oxil/sac/services/alarm/",
                              {{"svctype", "alarmsvc"}, {"svcagent", "ag1"}, {"moduleid", "3"}}},
                             {"", "/oxil/agents/ag1/", {{"agentid", agentId}}}}),
      kSettingDbOk)
      << writer->lastError();
}

TEST(PgStandbyTest, AHostRidesOutServerStopsAndSeesCommitsThroughTheStandby) {
  const PgCluster& cluster = PgCluster::instance();
  ASSERT_TRUE(cluster.hasStandby()) << "the cluster was started without --standby";
  PgDatabase database;
  writeStore(cluster.writer(database.name()), "11");
  const std::string both = cluster.readerOnBoth(database.name());
  const std::string standbyOnly =
      cluster.readerAt(database.name(), cluster.host(), cluster.standbyPort());
  // The standby has the store once its replay got there.
  HostProcess probe(YOLCONFIG_STORE_WORKER, {{kSettingsDbVariable, standbyOnly}});
  ASSERT_EQ(probe.ask("until alarm 0 11 3 20").substr(0, 3), "ok ");

  {
    // A standby sends no notices: its readers poll the version row.
    std::unique_ptr<SettingsStore> reader;
    ASSERT_EQ(openSettingsStore(standbyOnly, reader), kSettingDbOk);
    EXPECT_STREQ(reader->changeCheckKind(), "version poll");
  }

  HostProcess host(YOLCONFIG_STORE_WORKER, {{kSettingsDbVariable, both}});
  ASSERT_EQ(host.ask("lookup alarm"), "0 11 3");
  const std::string listing = "0 1 | alarmsvc alarm ag1 11 0 3";
  ASSERT_EQ(host.ask("list"), listing);

  // The primary stops: the host goes on from the standby, listing too.
  cluster.server("primary", "stop");
  EXPECT_EQ(host.ask("repeat 200 alarm"), "same 0 11 3");
  EXPECT_EQ(host.ask("list"), listing);

  // Back, and a commit on it reaches the host that now reads the standby.
  cluster.server("primary", "start");
  setAgentId(cluster.writer(database.name()), "12");
  EXPECT_EQ(host.ask("until alarm 0 12 3 20").substr(0, 3), "ok ");

  // Both down: the last verified answer (stale-if-error), while the listing
  // fails.
  cluster.server("standby", "stop");
  cluster.server("primary", "stop");
  EXPECT_EQ(host.ask("repeat 50 alarm"), "same 0 12 3");
  EXPECT_EQ(host.ask("list").substr(0, 3), "-1 ");

  // One comes back: the host reads it again and sees what was committed.
  cluster.server("primary", "start");
  setAgentId(cluster.writer(database.name()), "13");
  EXPECT_EQ(host.ask("until alarm 0 13 3 20").substr(0, 3), "ok ");
  EXPECT_EQ(host.ask("list"), "0 1 | alarmsvc alarm ag1 13 0 3");
  cluster.server("standby", "start");
}

// Lines of the standby's log that are statements of database `db` (the
// primary's log_statement setting reaches it by replication).
long standbyStatements(const std::string& db) {
  std::string env = std::getenv("YOLCONFIG_TEST_STORE");
  env = env.substr(env.find(':') + 1);
  std::ifstream file(env);
  std::string root;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("YOLPG_ROOT=", 0) == 0) root = line.substr(11);
  }
  std::ifstream log(root + "/standby.log");
  EXPECT_TRUE(log) << root << " from " << env;
  long count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("] " + db + " LOG:  statement: ") != std::string::npos ||
        line.find("] " + db + " LOG:  execute ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Checks as a lookup makes them, for `wait` (or until the first "changed"
// with `untilChanged`): whether one said "changed".
bool checkFor(SettingsStore& reader, std::chrono::milliseconds wait, bool untilChanged = false) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool seen = false;
  while (std::chrono::steady_clock::now() < deadline && !(seen && untilChanged)) {
    bool changed = false;
    EXPECT_EQ(reader.changedSinceMark(changed), kSettingDbOk);
    seen = seen || changed;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen;
}

TEST(PgStandbyTest, AReaderOnTheStandbyPollsSlowlyWhileThePrimaryIsDownAndListensOncePromoted) {
  const PgCluster& cluster = PgCluster::instance();
  ASSERT_TRUE(cluster.hasStandby()) << "the cluster was started without --standby";
  PgDatabase database;
  writeStore(cluster.writer(database.name()), "11");
  cluster.logStatements(database.name());
  const std::string standbyOnly =
      cluster.readerAt(database.name(), cluster.host(), cluster.standbyPort());
  auto standbyHas = [&](const std::string& sql, const std::string& want) {
    try {
      return PgCluster::exec(standbyOnly, sql) == want;
    } catch (const std::exception&) {
      return false;  // the database has not reached the standby yet
    }
  };
  auto receiving = [&] { return standbyHas("SELECT count(*) FROM pg_stat_wal_receiver", "1"); };
  // The store and the logging setting replayed there.
  const std::string state =
      "SELECT current_setting('log_statement') || "
      "(SELECT version FROM tbl_setting_version)";
  const std::string primaryState = PgCluster::exec(cluster.writer(database.name()), state);
  ASSERT_TRUE(waitUntil([&] { return standbyHas(state, primaryState) && receiving(); },
                        std::chrono::seconds(20)));
  std::unique_ptr<SettingsStore> reader;
  ASSERT_TRUE(waitUntil([&] { return openSettingsStore(standbyOnly, reader) == kSettingDbOk; },
                        std::chrono::seconds(20)));
  ASSERT_STREQ(reader->changeCheckKind(), "version poll");
  IgnoredRows rows;
  StoreLoad load;
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  ASSERT_EQ(reader->loadAll(rows, load), kSettingDbOk);

  cluster.server("primary", "stop");
  ASSERT_TRUE(waitUntil([&] { return !receiving(); }, std::chrono::seconds(20)));
  checkFor(*reader, std::chrono::milliseconds(300));  // a poll that learns it
  long before = standbyStatements(database.name());
  EXPECT_FALSE(checkFor(*reader, std::chrono::seconds(3)));
  const long polls = standbyStatements(database.name()) - before;
  // About one a second (at least every 1.25 s, at most every 0.75 s).
  EXPECT_GE(polls, 2) << "polls in 3 s with the primary down";
  EXPECT_LE(polls, 5) << "polls in 3 s with the primary down";

  cluster.server("primary", "start");
  ASSERT_TRUE(waitUntil(receiving, std::chrono::seconds(20)));
  checkFor(*reader, std::chrono::milliseconds(1300));  // the polls speed up again
  before = standbyStatements(database.name());
  EXPECT_FALSE(checkFor(*reader, std::chrono::seconds(1)));
  EXPECT_GE(standbyStatements(database.name()) - before, 5) << "polls in 1 s, primary up";
  setAgentId(cluster.writer(database.name()), "12");
  EXPECT_TRUE(checkFor(*reader, std::chrono::seconds(3), true));

  // Promoted: the reader turns to notices and sees commits on it.
  cluster.server("primary", "stop");
  cluster.server("standby", "promote");
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  ASSERT_EQ(reader->loadAll(rows, load), kSettingDbOk);
  checkFor(*reader, std::chrono::milliseconds(1300));
  EXPECT_STREQ(reader->changeCheckKind(), "change notices");
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  ASSERT_EQ(reader->loadAll(rows, load), kSettingDbOk);
  const std::string promotedWriter =
      "host=" + cluster.host() + " port=" + cluster.standbyPort() + " dbname=" + database.name() +
      " user=" + cluster.writerRole() + " password=" + cluster.writerPassword();
  setAgentId(promotedWriter, "13");
  EXPECT_TRUE(checkFor(*reader, std::chrono::seconds(2), true));
  reader.reset();
  // Back to a primary and its standby for the other tests.
  cluster.server("primary", "start");
  cluster.server("standby", "rebuild");
}

// A reader that moved to the standby while the primary was down goes back
// to the primary (the first host its location names) once the standby
// receives the primary's log again, within the spread; meanwhile and
// across the move every check answers, and the next commit is seen by its
// notice.
TEST(PgStandbyTest, AReaderOnTheStandbyReturnsToThePrimaryOnceItIsBack) {
  const PgCluster& cluster = PgCluster::instance();
  ASSERT_TRUE(cluster.hasStandby()) << "the cluster was started without --standby";
  PgDatabase database;
  writeStore(cluster.writer(database.name()), "11");
  const std::string standbyOnly =
      cluster.readerAt(database.name(), cluster.host(), cluster.standbyPort());
  auto receiving = [&] {
    try {
      return PgCluster::exec(standbyOnly, "SELECT count(*) FROM pg_stat_wal_receiver") == "1";
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(testsupport::replayedThere(cluster, database.name(), standbyOnly));
  ASSERT_TRUE(waitUntil(receiving, std::chrono::seconds(20)));
  cluster.server("primary", "stop");
  std::unique_ptr<SettingsStore> reader;
  ASSERT_EQ(openSettingsStore(cluster.readerOnBoth(database.name()), reader), kSettingDbOk);
  ASSERT_STREQ(reader->changeCheckKind(), "version poll");
  IgnoredRows rows;
  StoreLoad load;
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  ASSERT_EQ(reader->loadAll(rows, load), kSettingDbOk);

  cluster.server("primary", "start");
  ASSERT_TRUE(waitUntil(receiving, std::chrono::seconds(20)));
  const auto bound = std::chrono::milliseconds(3 * kPrimaryReturnSpreadMilliseconds) +
                     std::chrono::seconds(2);  // the polls that learn it streams
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool moved = false;
  while (!moved && std::chrono::steady_clock::now() < deadline) {
    bool changed = false;
    ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk);
    if (changed) {
      ASSERT_EQ(reader->markState(), kSettingDbOk);
      ASSERT_EQ(reader->loadChangesSince(load.epoch, load.version, rows, load), kSettingDbOk);
      moved = std::string_view(reader->changeCheckKind()) == "change notices";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(moved) << "still on the standby after " << bound.count() << " ms";
  EXPECT_FALSE(load.full) << "the move costs the changes since, not the whole tree";
  EXPECT_FALSE(checkFor(*reader, std::chrono::milliseconds(200)));
  setAgentId(cluster.writer(database.name()), "12");
  EXPECT_TRUE(checkFor(*reader, std::chrono::seconds(3), true));
}

// The old primary still running after its standby was promoted: two
// primaries of one cluster, the old one on the older timeline, each with
// commits the other lacks. A process that has read the promoted server's
// history passes the old one over for the next host the location names, and
// with none left says why.
TEST(PgStandbyTest, APrimaryOfAnOlderHistoryIsPassedOverForThePromotedOne) {
  const PgCluster& cluster = PgCluster::instance();
  ASSERT_TRUE(cluster.hasStandby()) << "the cluster was started without --standby";
  PgDatabase database;
  writeStore(cluster.writer(database.name()), "11");
  const std::string standbyOnly =
      cluster.readerAt(database.name(), cluster.host(), cluster.standbyPort());
  ASSERT_TRUE(testsupport::replayedThere(cluster, database.name(), standbyOnly));
  cluster.server("standby", "promote");
  const std::string promotedWriter =
      "host=" + cluster.host() + " port=" + cluster.standbyPort() + " dbname=" + database.name() +
      " user=" + cluster.writerRole() + " password=" + cluster.writerPassword();
  ASSERT_TRUE(testsupport::answersWithin(promotedWriter, "SELECT pg_is_in_recovery()", "f"));
  setAgentId(promotedWriter, "13");
  setAgentId(cluster.writer(database.name()), "77");  // the old primary's own commit

  auto agentId = [](SettingsStore& store) {
    std::list<SimGroup> groups;
    EXPECT_EQ(store.selectGroup("/oxil/agents/ag1/", groups), kSettingDbOk);
    return groups.empty() || groups.front().params.empty() ? std::string("-")
                                                           : groups.front().params.front().value;
  };
  IgnoredRows rows;
  StoreLoad load;
  {
    // Before the process has read the promoted server, the first primary
    // listed is taken: nothing tells it is the older one.
    std::unique_ptr<SettingsStore> first;
    ASSERT_EQ(openSettingsStore(cluster.readerOnBoth(database.name()), first), kSettingDbOk);
    ASSERT_EQ(first->loadAll(rows, load), kSettingDbOk);
    EXPECT_EQ(agentId(*first), "77");
  }
  std::unique_ptr<SettingsStore> promoted;
  ASSERT_EQ(openSettingsStore(standbyOnly, promoted), kSettingDbOk);
  ASSERT_EQ(promoted->loadAll(rows, load), kSettingDbOk);
  const StoreHistory newer = load.history;
  EXPECT_TRUE(newer.known());
  EXPECT_EQ(agentId(*promoted), "13");

  std::unique_ptr<SettingsStore> both;
  ASSERT_EQ(openSettingsStore(cluster.readerOnBoth(database.name()), both), kSettingDbOk);
  ASSERT_EQ(both->loadAll(rows, load), kSettingDbOk);
  EXPECT_EQ(load.history, newer);
  EXPECT_EQ(agentId(*both), "13") << "the old primary's state";

  std::unique_ptr<SettingsStore> oldOnly;
  std::string error;
  EXPECT_EQ(openSettingsStore(cluster.reader(database.name()), oldOnly, error),
            kSettingDbQueryFailed);
  EXPECT_NE(error.find("is a primary of an older history (timeline 1) than one this process has "
                       "read (" +
                       std::to_string(newer.timeline) + ")"),
            std::string::npos)
      << error;

  // Back to a primary and its standby for the other tests.
  promoted.reset();
  both.reset();
  cluster.server("standby", "rebuild");
}

// Not a test: how long a commit on the primary takes to show in the change
// check of a reader on the standby (the poll interval plus the replay).
//   yolconfig_pg_standby_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*MeasureCommitToSeenOnTheStandby'
TEST(PgStandbyTest, DISABLED_MeasureCommitToSeenOnTheStandby) {
  const PgCluster& cluster = PgCluster::instance();
  PgDatabase database;
  // The test cluster commits without waiting for its log (fast, but then the
  // log reaches the standby only at the log writer's next round): measure as
  // a deployment commits.
  PgCluster::exec(cluster.admin("postgres"),
                  "ALTER DATABASE " + database.name() + " SET synchronous_commit = on");
  writeStore(cluster.writer(database.name()), "11");
  const std::string standbyOnly =
      cluster.readerAt(database.name(), cluster.host(), cluster.standbyPort());
  std::unique_ptr<SettingsStore> reader;
  for (int i = 0; i < 200 && openSettingsStore(standbyOnly, reader) != kSettingDbOk; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reader);
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(cluster.writer(database.name()), false, writer, error),
            kSettingDbOk);
  std::vector<double> millis;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(reader->markState(), kSettingDbOk);
    ASSERT_EQ(writer->setEntry("/oxil/agents/ag1/", "agentid", std::to_string(i)), kSettingDbOk);
    const auto committed = std::chrono::steady_clock::now();
    bool changed = false;
    while (!changed) {
      ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - committed)
            .count());
  }
  std::sort(millis.begin(), millis.end());
  std::printf(
      "commit on the primary to seen on the standby over %zu commits: p50 %.1f ms, "
      "p99 %.1f ms, max %.1f ms\n",
      millis.size(), millis[millis.size() / 2], millis[millis.size() * 99 / 100], millis.back());
}

}  // namespace
}  // namespace oxilsettingsdb
