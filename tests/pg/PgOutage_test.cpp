// What a single-threaded host sees while its PostgreSQL server is away: the
// first lookup that meets the outage waits for the server's bounds, every
// later one answers the last verified state within the brief wait, reopens
// included, and once the server is back a commit made meanwhile is seen.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "AlarmStore.h"
#include "FrozenProxy.h"
#include "HostProcess.h"
#include "PgCluster.h"
#include "PgConnection.h"
#include "PgStore.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using testsupport::alarmTree;
using testsupport::databaseOf;
using testsupport::setAgentId;
using Clock = std::chrono::steady_clock;
using testsupport::FixtureTree;
using testsupport::HostProcess;
using testsupport::PgCluster;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

long millisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(PgOutageTest, ASingleThreadedHostAnswersEveryLookupAfterTheFirstBriefly) {
  const PgCluster& cluster = PgCluster::instance();
  struct Case {
    const char* freshness;
    bool dropped;  // the server's end goes too, not only its answers
  };
  // Strict: the version query meets the silence. Notices: a check sends
  // nothing, so the outage is the connection's end.
  for (const Case& c : {Case{"strict", false}, Case{"", true}}) {
    const std::string context =
        std::string("freshness '") + c.freshness + "'" + (c.dropped ? ", connections dropped" : "");
    SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
    testsupport::FrozenProxy proxy(cluster.host() + "/.s.PGSQL." + cluster.port());
    const std::string location =
        cluster.readerAt(databaseOf(store.location()), "127.0.0.1", proxy.port());
    // A statement may take 1 s on the server and 1 s more on the client, a
    // connect 2 s (libpq's least).
    HostProcess host(YOLCONFIG_STORE_WORKER, {{kSettingsDbVariable, location},
                                              {kFreshnessVariable, c.freshness},
                                              {pg::kTimeoutVariable, "1"}});
    ASSERT_EQ(host.ask("lookup alarm"), "0 11 3") << context;
    proxy.freeze();
    if (c.dropped) proxy.drop();
    constexpr long kFirstBoundMs = 2000 + 2000;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(host.ask("lookup alarm", std::chrono::seconds(60)), "0 11 3") << context;
    const long firstMs = millisecondsSince(start);
    EXPECT_LT(firstMs, 3 * kFirstBoundMs) << context;
    // Longer than the connect bound and several reopen intervals: each
    // reopen's connect goes on across lookups.
    const std::string watched = host.ask("watch 6000 alarm", std::chrono::seconds(60));
    std::istringstream in(watched);
    std::string word, verdict;
    long longest = -1, lookups = 0;
    in >> word >> longest >> word >> lookups >> verdict;
    EXPECT_EQ(verdict, "same") << context << ": " << watched;
    EXPECT_NE(watched.find("same 0 11 3"), std::string::npos) << context << ": " << watched;
    EXPECT_GE(longest, 0) << context << ": " << watched;
    EXPECT_LT(longest, 3 * 50) << context << ": " << watched;
    EXPECT_GT(lookups, 1000) << context << ": " << watched;
    // Committed during the outage, seen once the server is back.
    setAgentId(store.writerLocation(), "12");
    proxy.thaw();
    const std::string seen = host.ask("until alarm 0 12 3 10", std::chrono::seconds(30));
    EXPECT_EQ(seen.substr(0, 3), "ok ") << context << ": " << seen;
    std::cout << context << ": first lookup " << firstMs << " ms, then " << watched
              << "; after the server came back, the commit was seen in " << seen << "\n";
  }
}

}  // namespace
}  // namespace oxilsettingsdb
