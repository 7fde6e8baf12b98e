// Change notices carry no authority: any role that can connect may send one
// on the channel, with any payload, so a host takes a notice only as a
// reason to ask the store. A forged one changes no answer, and a host that
// met one still sees the next real commit.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AlarmStore.h"
#include "HostProcess.h"
#include "PgCluster.h"
#include "PgStore.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingsStore.h"

namespace {

using testsupport::alarmTree;
using testsupport::HostProcess;
using testsupport::PgCluster;
using testsupport::setAgentId;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

TEST(PgForgedNoticeTest, ANoticeSentByTheReaderChangesNoAnswer) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  HostProcess host(
      YOLCONFIG_STORE_WORKER,
      std::map<std::string, std::string>{{oxilsettingsdb::kSettingsDbVariable, store.location()}});
  ASSERT_EQ(host.ask("lookup alarm"), "0 11 3");
  const long long version = std::stoll(
      PgCluster::exec(store.writerLocation(), "SELECT version FROM tbl_setting_version"));
  int agentId = 11;
  // Well-formed payloads (the next version, one far ahead, the largest) and
  // others, each sent by the reader role, as any reader can.
  for (const std::string& payload : std::vector<std::string>{
           std::to_string(version + 1), std::to_string(version + 1000000), "9223372036854775807",
           "18446744073709551616", "0", "", "not a version"}) {
    PgCluster::exec(store.location(), std::string("SELECT pg_notify('") +
                                          oxilsettingsdb::kPgChangeChannel + "', '" + payload +
                                          "')");
    EXPECT_EQ(host.ask("repeat 200 alarm"), "same 0 " + std::to_string(agentId) + " 3")
        << "payload '" << payload << "'";
    // The next real commit is seen, whatever version the forged one named.
    setAgentId(store.writerLocation(), std::to_string(++agentId));
    EXPECT_EQ(host.ask("until alarm 0 " + std::to_string(agentId) + " 3 5").substr(0, 3), "ok ")
        << "payload '" << payload << "'";
  }
}

}  // namespace
