// fork() in a host whose lookups are busy or warm: the child must answer on
// a connection of its own (never waiting for a lock or a turn that a thread
// of the parent held at the fork), and the parent goes on as before.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

namespace {

using namespace std::chrono_literals;

// The alarm service's agent id, or -1 when the lookup fails.
int alarmAgent() {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  if (get_svcinfo_new("alarm", &agentId, &moduleId) != 0) return -1;
  return agentId;
}

// A store in rollback-journal mode, so that a writer's exclusive lock keeps
// readers waiting. The writer is another process: SQLite shares its lock
// state among the connections of one process, so a writer connection of the
// test's own would hold the forked child's connection off too.
class LockedStore {
 public:
  LockedStore() : fixture_(testsupport::sampleTree()) {
    fixture_.exec("PRAGMA journal_mode=DELETE");
    fixture_.activate();
    int locked[2];
    int release[2];
    if (pipe(locked) != 0 || pipe(release) != 0) std::abort();
    writer_ = fork();
    if (writer_ == 0) {
      close(locked[0]);
      close(release[1]);
      sqlite3* db = nullptr;
      const bool ok = sqlite3_open(fixture_.location().c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!ok || write(locked[1], "x", 1) != 1) std::_Exit(1);
      char byte = 0;
      (void)!read(release[0], &byte, 1);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      std::_Exit(0);
    }
    close(locked[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    locked_ = read(locked[0], &byte, 1) == 1;
    close(locked[0]);
  }
  ~LockedStore() {
    unlock();
    int status = 0;
    waitpid(writer_, &status, 0);
  }
  bool locked() const { return locked_; }
  void unlock() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
  }

 private:
  testsupport::SettingsFixture fixture_;
  pid_t writer_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

int exitStatusOf(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One test per process: the first lookup here is the one that loads.
TEST(ForkDuringLookupTest, TheChildAnswersWhileAParentThreadWaitsInsideALoad) {
  LockedStore store;
  ASSERT_TRUE(store.locked());
  int loaded = 0;
  std::thread loader([&loaded] { loaded = alarmAgent(); });
  // The loader now holds the store turn, waiting for the writer's lock: the
  // fork waits for it only up to its bound, so the loader's lock wait is still
  // on when the writer lets go after the fork.
  std::this_thread::sleep_for(300ms);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);       // a child that hangs fails the test, not the suite's clock
    store.unlock();  // the child's copy of the writer's release
    std::_Exit(alarmAgent() == 12 && alarmAgent() == 12 ? 0 : 1);
  }
  store.unlock();
  loader.join();
  EXPECT_EQ(exitStatusOf(child), 0) << "128 + 14: the child hung and its alarm ended it";
  EXPECT_EQ(loaded, 12);
  EXPECT_EQ(alarmAgent(), 12);
}

TEST(ForkDuringLookupTest, AfterAWarmLookupBothProcessesFollowChanges) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  ASSERT_EQ(alarmAgent(), 12);
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    close(ready[0]);
    close(go[1]);
    const bool before = alarmAgent() == 12;
    char byte = 0;
    const bool told = write(ready[1], "x", 1) == 1 && read(go[0], &byte, 1) == 1;
    std::_Exit(before && told && alarmAgent() == 13 ? 0 : 1);
  }
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the child's first lookup";
  EXPECT_EQ(alarmAgent(), 12);
  store.exec("UPDATE tbl_setting_para SET value = '13' WHERE name = 'agentid' AND value = '12'");
  EXPECT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  close(ready[0]);
  EXPECT_EQ(alarmAgent(), 13);
  EXPECT_EQ(exitStatusOf(child), 0);
}

}  // namespace
