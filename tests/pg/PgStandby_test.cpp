// A host whose location lists a primary and its streaming hot standby
// (libpq's failover): it keeps answering while the servers come and go, and
// a commit on the primary reaches it through the standby. Runs on a cluster
// of its own (tests/pg/cluster start --standby), since it stops servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PgCluster.h"
#include "PgStore.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace OxilSetting {
namespace {

using testsupport::HostProcess;
using testsupport::PgCluster;
using testsupport::PgDatabase;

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

void setAgentId(const std::string& location, const std::string& agentId) {
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(location, false, writer, error), kSettingDbOk) << error;
  ASSERT_EQ(writer->setEntry("/oxil/agents/ag1/", "agentid", agentId), kSettingDbOk)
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
}  // namespace OxilSetting
