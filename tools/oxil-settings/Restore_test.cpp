// A restore under a running host: this test process looks up through the
// built library with the store open, while the real tool restores a backup
// into it. Afterwards the store is sound, keeps its journal mode and has a
// new change log epoch, and both this host's next answers and a new
// process's are the backup's.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

extern char** environ;

namespace {

using testsupport::FixtureTree;
using testsupport::SettingsFixture;
using testsupport::sqliteValue;
using testsupport::StoreKind;

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs a program with its standard output (and error) collected.
ToolRun run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipes[2];
  ToolRun result;
  if (pipe(pipes) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipes[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipes[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipes[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, got);
  close(pipes[0]);
  if (spawned == 0) waitpid(pid, &result.status, 0);
  return result;
}

bool exitedWith(const ToolRun& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

// The sample tree with ag1's agent id set and `padding` groups of 4 KiB
// values, which make the file that many pages larger.
FixtureTree tree(const std::string& agentId, int padding) {
  FixtureTree t = testsupport::sampleTree();
  for (auto& group : t) {
    for (auto& [name, value] : group.entries) {
      if (group.path == "/oxil/agents/ag1/" && name == "agentid") value = agentId;
    }
  }
  for (int i = 0; i < padding; ++i) {
    t.push_back({"/padding/" + std::to_string(i) + "/", {{"fill", std::string(4096, 'x')}}});
  }
  return t;
}

int agentIdOfAlarm() {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  if (get_svcinfo_new("alarm", &agentId, &moduleId) != 0) return -1;
  return agentId;
}

std::size_t listed() {
  std::list<ServiceTypeInfo> records;
  return get_svcinfo(&records) == 0 ? records.size() : 0;
}

TEST(RestoreTest, UnderARunningHostTheBackupIsWhatEveryoneReads) {
  struct Case {
    const char* storeMode;
    int storePadding;
    int backupPadding;
    const char* what;
  };
  const Case cases[] = {
      {"wal", 0, 0, "same size"},          {"wal", 0, 300, "larger backup"},
      {"wal", 300, 0, "smaller backup"},   {"delete", 0, 0, "same size"},
      {"delete", 0, 300, "larger backup"}, {"delete", 300, 0, "smaller backup"},
  };
  int agentId = 100;
  for (const Case& c : cases) {
    const std::string context = std::string(c.storeMode) + ", " + c.what;
    SettingsFixture store(tree("12", c.storePadding), StoreKind::kSqlite);
    store.exec(std::string("PRAGMA journal_mode = ") + c.storeMode);
    // The backup in the other mode, so that its header cannot simply stay.
    const std::string backupMode = std::string(c.storeMode) == "wal" ? "delete" : "wal";
    const std::string expected = std::to_string(++agentId);
    SettingsFixture backup(tree(expected, c.backupPadding), StoreKind::kSqlite);
    // Read before the switch to WAL mode, where a reader would leave a -wal
    // and a -shm beside it.
    const char* const kEpoch = "SELECT epoch FROM tbl_setting_version";
    const std::string backupEpoch = sqliteValue(backup.location(), kEpoch);
    backup.exec("PRAGMA journal_mode = " + backupMode);
    store.activate();
    ASSERT_EQ(agentIdOfAlarm(), 12) << context;
    const std::size_t services = listed();
    ASSERT_GT(services, 0u) << context;

    const std::string oldEpoch = sqliteValue(store.location(), kEpoch);
    const ToolRun restored =
        run({OXIL_SETTINGS_TOOL, "restore", store.location(), backup.location()});
    ASSERT_TRUE(exitedWith(restored, 0)) << context << ": " << restored.out;
    // The backup is left as it was: nothing beside it.
    for (const char* beside : {"-wal", "-shm", "-journal"}) {
      EXPECT_NE(access((backup.location() + beside).c_str(), F_OK), 0) << context << beside;
    }

    EXPECT_EQ(agentIdOfAlarm(), std::stoi(expected)) << context;
    EXPECT_EQ(listed(), services) << context;
    EXPECT_EQ(sqliteValue(store.location(), "PRAGMA integrity_check"), "ok") << context;
    // A new epoch: neither the store's old one nor the backup's.
    const std::string newEpoch = sqliteValue(store.location(), kEpoch);
    EXPECT_NE(newEpoch, oldEpoch) << context;
    EXPECT_NE(newEpoch, backupEpoch) << context;
    EXPECT_EQ(sqliteValue(store.location(), "PRAGMA journal_mode"), c.storeMode) << context;
    EXPECT_EQ(sqliteValue(store.location(), "SELECT count(*) FROM tbl_setting_group"),
              std::to_string(tree(expected, c.backupPadding).size()))
        << context;
    const ToolRun fresh = run({YOLCTL_TOOL, "lookup", "alarm", "--json"});
    EXPECT_TRUE(exitedWith(fresh, 0)) << context << ": " << fresh.out;
    EXPECT_NE(fresh.out.find("\"agentId\": " + expected), std::string::npos)
        << context << ": " << fresh.out;
    // The backup itself is only read.
    EXPECT_EQ(sqliteValue(backup.location(), "PRAGMA journal_mode"), backupMode) << context;
  }
}

TEST(RestoreTest, ABackupThatIsNoSettingsStoreChangesNothing) {
  SettingsFixture store(tree("12", 0), StoreKind::kSqlite);
  store.exec("PRAGMA journal_mode = wal");
  store.activate();
  ASSERT_EQ(agentIdOfAlarm(), 12);
  testsupport::TempDir dir;
  const std::string text = dir.path() + "/notes.txt";
  std::ofstream(text) << "[/oxil/sac/services/alarm/]\nsvctype = x\n";
  const std::string foreign = dir.path() + "/foreign.db";
  ASSERT_TRUE(testsupport::sqliteExec(foreign, "CREATE TABLE t(x)"));
  const std::pair<std::string, std::string> cases[] = {
      {text, "not a settings store"},
      {foreign, "not a settings store"},
      {dir.path() + "/missing.db", "the backup " + dir.path() + "/missing.db does not exist"},
      {store.location(), "is the store itself"},
      {"host=db1 dbname=x", "pg_restore"},
  };
  for (const auto& [backup, says] : cases) {
    const ToolRun r = run({OXIL_SETTINGS_TOOL, "restore", store.location(), backup});
    EXPECT_TRUE(exitedWith(r, 1)) << backup << ": " << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << backup << ": " << r.out;
    // The store's advice is not the backup's.
    EXPECT_EQ(r.out.find("oxil-settings init"), std::string::npos) << backup << ": " << r.out;
    EXPECT_EQ(agentIdOfAlarm(), 12) << backup;
  }
}

}  // namespace
