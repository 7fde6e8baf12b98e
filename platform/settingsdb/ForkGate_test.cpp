#include "ForkGate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace oxilsettingsdb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Work that takes SQLite's process-wide mutexes over and over (its
// allocator's above all) on a connection of its own.
bool sqliteWork() {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(":memory:", &db) == SQLITE_OK &&
            sqlite3_exec(db,
                         "CREATE TABLE t(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                         "i + 1 FROM n WHERE i < 200) INSERT INTO t SELECT hex(randomblob(64)) "
                         "FROM n; SELECT count(*) FROM t ORDER BY v;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Forks; the child runs `child` under a 10 s alarm and ends with its
// result as status. Returns the child's status, 128 + signal if killed.
template <typename Child>
int forkAndWait(Child child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    std::_Exit(child());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A thread inside a scope until told to leave, or for `hold`.
class CallInside {
 public:
  explicit CallInside(std::chrono::milliseconds hold, bool work = false)
      : thread_([this, hold, work] {
          const ForkGate::Scope gate;
          inside_ = true;
          const auto until = Clock::now() + hold;
          while (Clock::now() < until) {
            if (!work || !sqliteWork()) std::this_thread::sleep_for(1ms);
          }
          left_ = true;
        }) {
    while (!inside_) std::this_thread::sleep_for(1ms);
  }
  ~CallInside() { thread_.join(); }
  bool left() const { return left_; }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> left_{false};
  std::thread thread_;
};

TEST(ForkGateTest, AForkWaitsForTheCallInsideToLeave) {
  const int timedOut = ForkGate::timedOutForks();
  CallInside call(200ms);
  EXPECT_EQ(forkAndWait([] { return ForkGate::insideAtLastFork(); }), 0);
  EXPECT_TRUE(call.left()) << "the fork went on while the call was inside";
  EXPECT_EQ(ForkGate::timedOutForks(), timedOut);
}

TEST(ForkGateTest, ACallPastTheBoundLetsTheForkGoOnAndTheChildUseSqlite) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator does not survive a fork while another thread "
                  "allocates, as this one does: the child may block inside the sanitizer itself";
#endif
  const int timedOut = ForkGate::timedOutForks();
  CallInside call(kForkGateWait + 1000ms, /*work=*/true);
  const auto start = Clock::now();
  // The child's SQLite work needs the mutexes the working call kept taking.
  EXPECT_EQ(forkAndWait([] { return ForkGate::insideAtLastFork() == 1 && sqliteWork() ? 0 : 1; }),
            0);
  EXPECT_LT(Clock::now() - start, 3 * (kForkGateWait + kForkGateMutexWait));
  EXPECT_EQ(ForkGate::timedOutForks(), timedOut + 1);
  // The parent's call goes on after the fork, and later ones pass.
  EXPECT_TRUE(sqliteWork());
}

TEST(ForkGateTest, AThreadThatForksFromInsideACallDoesNotWaitForItself) {
  const int timedOut = ForkGate::timedOutForks();
  {
    const ForkGate::Scope outer;
    const ForkGate::Scope nested;
    EXPECT_EQ(forkAndWait([] {
                // Its own call, once; and the gate open after it.
                if (ForkGate::insideAtLastFork() != 1) return 1;
                { const ForkGate::Scope again; }
                return sqliteWork() ? 0 : 2;
              }),
              0);
  }
  EXPECT_EQ(ForkGate::timedOutForks(), timedOut);
}

// As a call that waits for a writer's lock: attempts that take SQLite's
// mutexes, with sleeps between them, all inside one scope for longer than
// a fork waits.
TEST(ForkGateTest, ACallWaitingForALockLetsForksPassBetweenItsAttemptsOnly) {
  const int timedOut = ForkGate::timedOutForks();
  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0};
  std::thread waiter([&] {
    const ForkGate::Scope gate;
    while (!stop) {
      sqliteWork();
      ++attempts;
      const ForkGate::LockWait sleeping;
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int fork = 0; fork < 5; ++fork) {
    const long before = attempts;
    while (attempts < before + 2) std::this_thread::sleep_for(100us);
    EXPECT_EQ(forkAndWait([] { return ForkGate::insideAtLastFork() == 0 && sqliteWork() ? 0 : 1; }),
              0)
        << "fork " << fork;
  }
  std::this_thread::sleep_for(kForkGateWait);
  stop = true;
  waiter.join();
  EXPECT_EQ(ForkGate::timedOutForks(), timedOut);
}

TEST(ForkGateTest, CallsThatStartWhileAForkIsPreparedWaitForIt) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::thread churn([&] {
    while (!stop) {
      const ForkGate::Scope gate;
      sqliteWork();
      ++calls;
    }
  });
  for (int fork = 0; fork < 10; ++fork) {
    const long before = calls;
    while (calls < before + 2) std::this_thread::sleep_for(100us);
    EXPECT_EQ(forkAndWait([] { return ForkGate::insideAtLastFork() == 0 && sqliteWork() ? 0 : 1; }),
              0)
        << "fork " << fork;
  }
  const long afterForks = calls;
  while (calls < afterForks + 2) std::this_thread::sleep_for(100us);
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace oxilsettingsdb
