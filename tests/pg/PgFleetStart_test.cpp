// A fleet's start: hosts started together, each with no older state to
// answer from, on a server where a whole load takes longer than the
// statement bound but keeps delivering rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AlarmStore.h"
#include "HostProcess.h"
#include "PgCluster.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/StoreTuning.h"

namespace {

using testsupport::alarmTree;
using testsupport::HostProcess;
using testsupport::PgCluster;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

constexpr int kHosts = 4;
constexpr int kBoundSeconds = 1;

// 4,000 more entries, each of which costs the reader's statements half a
// millisecond on the server (a row security policy that sleeps): a whole
// load takes at least 2 s, twice the bound, and its rows keep coming.
void makeLoadsSlow(const std::string& writer) {
  PgCluster::exec(writer,
                  "INSERT INTO tbl_setting_group(id, name) "
                  "SELECT g, '/oxil/bulk/' || g || '/' FROM generate_series(1000, 1999) g; "
                  "INSERT INTO tbl_setting_para(id, group_id, name, value) "
                  "SELECT 10000 + 4 * g + k, g, 'k' || k, 'v' "
                  "FROM generate_series(1000, 1999) g, generate_series(0, 3) k; "
                  "CREATE FUNCTION slow_row() RETURNS boolean LANGUAGE sql VOLATILE "
                  "AS 'SELECT pg_sleep(0.0005) IS NOT NULL'; "
                  "ALTER TABLE tbl_setting_para ENABLE ROW LEVEL SECURITY; "
                  "CREATE POLICY slow ON tbl_setting_para FOR SELECT USING (slow_row())");
}

TEST(PgFleetStartTest, HostsStartedTogetherGetWarmWhenAWholeLoadOutlastsTheStatementBound) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  makeLoadsSlow(store.writerLocation());
  // The fixture shows the fault: the reader's whole read outlasts the bound.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(PgCluster::exec(store.location(), "SELECT count(*) FROM tbl_setting_para"), "4005");
  ASSERT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2 * kBoundSeconds));

  std::vector<std::unique_ptr<HostProcess>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(std::make_unique<HostProcess>(
        YOLCONFIG_STORE_WORKER,
        std::map<std::string, std::string>{
            {oxilsettingsdb::kSettingsDbVariable, store.location()},
            {oxilsettingsdb::kPgTimeoutVariable, std::to_string(kBoundSeconds)}}));
  }
  // All start at once, as a fleet does; each looks up until it answers.
  std::vector<std::string> answers(kHosts);
  std::vector<std::thread> askers;
  for (int i = 0; i < kHosts; ++i) {
    askers.emplace_back(
        [&, i] { answers[i] = hosts[i]->ask("until alarm 0 11 3 40", std::chrono::seconds(60)); });
  }
  for (std::thread& asker : askers) asker.join();
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_EQ(answers[i].substr(0, 3), "ok ") << "host " << i << ": " << answers[i];
  }
}

}  // namespace

namespace {

// Under brief patience (a host with a stale answer at hand) no call waits
// past the brief wait; a load that the server takes longer over goes on
// call by call until it is done, and its last call gets all its rows.
TEST(PgFleetStartTest, ABriefLoadSlowerThanTheBriefWaitFinishesOverCalls) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  makeLoadsSlow(store.writerLocation());
  std::unique_ptr<oxilsettingsdb::SettingsStore> reader;
  std::string error;
  ASSERT_EQ(oxilsettingsdb::openSettingsStore(store.location(), reader, error,
                                              oxilsettingsdb::StorePatience::kBrief),
            oxilsettingsdb::kSettingDbOk)
      << error;
  struct Counted final : oxilsettingsdb::StoreRowSink {
    int entries = 0;
    bool group(std::int64_t, std::string_view) override { return true; }
    bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
      ++entries;
      return true;
    }
    bool changed(std::int64_t) override { return true; }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::chrono::steady_clock::duration longest{0};
  int calls = 0, code = -1, entries = 0;
  while (code != oxilsettingsdb::kSettingDbOk && std::chrono::steady_clock::now() < deadline) {
    Counted rows;
    oxilsettingsdb::StoreLoad load;
    const auto started = std::chrono::steady_clock::now();
    code = reader->markState();
    if (code == oxilsettingsdb::kSettingDbOk) code = reader->loadAll(rows, load);
    longest = std::max(longest, std::chrono::steady_clock::now() - started);
    entries = rows.entries;
    ++calls;
  }
  ASSERT_EQ(code, oxilsettingsdb::kSettingDbOk) << "after " << calls << " calls";
  EXPECT_EQ(entries, 4005) << "the last call's rows, after " << calls << " calls";
  EXPECT_GT(calls, 2) << "the load was not slower than the brief wait";
  // Three times the brief wait, and some for a loaded machine.
  EXPECT_LT(longest,
            std::chrono::milliseconds(3 * oxilsettingsdb::kBriefStoreWaitMilliseconds + 100));
}

// The other side of the bound: a load whose rows stop coming (one row that
// the server takes 4 s over, with a bound of 1 s) is given up, and its host
// answers "not found" within a few bounds rather than waiting for it; once
// the rows flow again the host gets warm.
TEST(PgFleetStartTest, ALoadWhoseRowsStopIsGivenUpWithinItsBound) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  PgCluster::exec(store.writerLocation(),
                  "CREATE TABLE stall(on_row bigint); INSERT INTO stall VALUES (0); "
                  "GRANT SELECT ON stall TO PUBLIC; "
                  "CREATE FUNCTION stalls(row_id bigint) RETURNS boolean LANGUAGE sql VOLATILE "
                  "AS 'SELECT CASE WHEN EXISTS (SELECT 1 FROM stall WHERE on_row = row_id) "
                  "THEN pg_sleep(4) IS NOT NULL ELSE true END'; "
                  "ALTER TABLE tbl_setting_para ENABLE ROW LEVEL SECURITY; "
                  "CREATE POLICY stalls ON tbl_setting_para FOR SELECT USING (stalls(id))");
  const std::string last =
      PgCluster::exec(store.writerLocation(), "SELECT max(id) FROM tbl_setting_para");
  PgCluster::exec(store.writerLocation(), "UPDATE stall SET on_row = " + last);
  HostProcess host(YOLCONFIG_STORE_WORKER,
                   std::map<std::string, std::string>{
                       {oxilsettingsdb::kSettingsDbVariable, store.location()},
                       {oxilsettingsdb::kPgTimeoutVariable, std::to_string(kBoundSeconds)}});
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = host.ask("lookup alarm", std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - started;
  const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(answer, "-1 0 0") << ms << " ms";
  // It waited for the stalled row (so the bound, not another failure, ended
  // the load), and not much past the bound and its grace.
  EXPECT_GE(ms, 1000 * kBoundSeconds);
  EXPECT_LT(ms, 3 * 2000 * kBoundSeconds);
  PgCluster::exec(store.writerLocation(), "UPDATE stall SET on_row = 0");
  EXPECT_EQ(host.ask("until alarm 0 11 3 20", std::chrono::seconds(30)).substr(0, 3), "ok ");
}

}  // namespace
