// Writes that reach a PostgreSQL store by paths beside the writer's, as an
// operator's psql makes them: after each, and the step that makes it known
// to the log, a running host answers what a fresh process answers, lookups
// and listing alike.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "AlarmStore.h"
#include "HostProcess.h"
#include "PgCluster.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using testsupport::alarmTree;
using testsupport::HostProcess;
using testsupport::PgCluster;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

// Gives a host process of its own whose settings variable names the store. The test calls this
// twice per case: the first host has answered from the old content before the write, the second
// starts after it and supplies the expected answers, so no expected result is written into the
// cases.
std::unique_ptr<HostProcess> startHost(const std::string& location) {
  return std::make_unique<HostProcess>(
      YOLCONFIG_STORE_WORKER, std::map<std::string, std::string>{{kSettingsDbVariable, location}});
}

TEST(PgWritePathsTest, ARunningHostAnswersWhatAFreshProcessAnswers) {
  const PgCluster& cluster = PgCluster::instance();
  struct Case {
    const char* what;
    const char* write;  // psql, as the store's owner
    // What makes the write known, when it is not by itself: a logged commit
    // that changes nothing the lookups read, or init.
    const char* then;
  };
  // Touches only the group table, so it still fires that table's triggers in the cases that switch
  // off only those of tbl_setting_para.
  constexpr char kLoggedCommit[] = "INSERT INTO tbl_setting_group(name) VALUES ('/oxil/other/')";
  constexpr char kInit[] = "init";
  // The rows give id, group_id, name and value, with ids from 70 up to stay clear of the
  // fixture's, which count from 1. INHERITS copies no triggers in PostgreSQL, so an insert
  // straight into an extra table fires none of the parent's, while a plain SELECT or UPDATE on the
  // parent still reaches those rows.
  const Case cases[] = {
      {"rows in tables that inherit from the settings tables",
       "CREATE TABLE extra_group () INHERITS (tbl_setting_group); "
       "CREATE TABLE extra_para () INHERITS (tbl_setting_para); "
       "INSERT INTO extra_group VALUES (70, '/oxil/sac/services/ghost/'); "
       "INSERT INTO extra_para VALUES (71, 70, 'svctype', 'ghostsvc'), "
       "(72, 70, 'svcagent', 'ag1'), (73, 2, 'agentid', '99')",
       kLoggedCommit},
      {"an update through the parent table that reaches an inheriting table",
       "CREATE TABLE extra_para () INHERITS (tbl_setting_para); "
       "INSERT INTO extra_para VALUES (73, 2, 'agentid', '99'); "
       "UPDATE tbl_setting_para SET value = '12' WHERE name = 'agentid'",
       nullptr},
      {"a log trigger off and on again around a write",
       "ALTER TABLE tbl_setting_para DISABLE TRIGGER USER; "
       "UPDATE tbl_setting_para SET value = '12' WHERE name = 'agentid'; "
       "ALTER TABLE tbl_setting_para ENABLE TRIGGER USER",
       kLoggedCommit},
      {"the same in one transaction",
       "BEGIN; ALTER TABLE tbl_setting_para DISABLE TRIGGER USER; "
       "UPDATE tbl_setting_para SET value = '12' WHERE name = 'agentid'; "
       "ALTER TABLE tbl_setting_para ENABLE TRIGGER USER; COMMIT",
       kLoggedCommit},
      {"a log trigger off and on again, then init",
       "ALTER TABLE tbl_setting_para DISABLE TRIGGER tbl_setting_para_updated; "
       "UPDATE tbl_setting_para SET value = '12' WHERE name = 'agentid'; "
       "ALTER TABLE tbl_setting_para ENABLE TRIGGER tbl_setting_para_updated",
       kInit},
      {"a write while a log trigger is off, then a commit on the other table",
       "ALTER TABLE tbl_setting_para DISABLE TRIGGER tbl_setting_para_updated; "
       "UPDATE tbl_setting_para SET value = '12' WHERE name = 'agentid'",
       kLoggedCommit},
      {"a group deleted while its table's trigger is off, then init",
       "ALTER TABLE tbl_setting_para DISABLE TRIGGER USER; "
       "ALTER TABLE tbl_setting_group DISABLE TRIGGER USER; "
       "DELETE FROM tbl_setting_para WHERE group_id = 1; "
       "DELETE FROM tbl_setting_group WHERE id = 1; "
       "ALTER TABLE tbl_setting_group ENABLE TRIGGER USER; "
       "ALTER TABLE tbl_setting_para ENABLE TRIGGER USER",
       kInit},
  };
  for (const Case& c : cases) {
    // A new database per case keeps extra tables and disabled triggers out of the next one.
    // Declared before both hosts, the store is destroyed after them.
    SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
    auto running = startHost(store.location());
    // Makes the running host read the old content first; without this, its first read could come
    // after the write and prove nothing.
    ASSERT_EQ(running->ask("lookup alarm"), "0 11 3") << c.what;
    // The fourth character, the space after the count, tells one record from ten or more.
    ASSERT_EQ(running->ask("list").substr(0, 4), "0 1 ") << c.what;
    ASSERT_EQ(cluster.psql(store.writerLocation(), c.write), 0) << c.what;
    // Compares addresses, not text: it holds only for a case that names kInit itself, and a
    // separate "init" literal need not match.
    if (c.then == kInit) {
      testsupport::initStore(store.writerLocation());
    } else if (c.then != nullptr) {
      ASSERT_EQ(cluster.psql(store.writerLocation(), c.then), 0) << c.what;
    }
    // Must start after both the write and the step that follows it, or its answers could not serve
    // as the expected ones.
    auto fresh = startHost(store.location());
    // Only the first case adds ghost; in the others both hosts must agree on the answer for a
    // service that was never stored.
    for (const char* service : {"alarm", "ghost"}) {
      // Three numbers, result, agent id and module id, which is what "until" parses back: with "0
      // 12 3" the command is "until alarm 0 12 3 5", polled for up to 5 seconds.
      const std::string want = fresh->ask(std::string("lookup ") + service);
      // Within the notice's delivery, wide margin.
      EXPECT_EQ(running->ask(std::string("until ") + service + " " + want + " 5").substr(0, 3),
                "ok ")
          << c.what << ": " << service << " should answer " << want;
    }
    const std::string listed = fresh->ask("list");
    // Without this check, two hosts failing alike would pass the comparison below.
    EXPECT_EQ(listed.substr(0, 2), "0 ") << c.what << ": " << listed;
    // Asked once, without polling, so it has to come after the "until" rounds. The whole line is
    // compared, so the order of the records counts too.
    EXPECT_EQ(running->ask("list"), listed) << c.what;
  }
}

}  // namespace
}  // namespace oxilsettingsdb
