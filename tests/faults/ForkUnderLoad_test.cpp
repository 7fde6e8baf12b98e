// fork() while other threads of the host list, look up and send, again and
// again: every child must answer its own lookups and listing within a wide
// bound (or it is killed and the test fails), whatever the parent's threads
// were doing in the store's client library at the fork; and the parent's
// threads go on without a failure. On the run's store backend (SQLite, or
// PostgreSQL in the tests/pg suite).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "ListenerProcess.h"
#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kForksPerMix = 20;
constexpr auto kChildBound = 10s;

bool alarmLookupAnswers() {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  return get_svcinfo_new("alarm", &agentId, &moduleId) == 0 && agentId == 12 && moduleId == 3;
}

bool listingAnswers() {
  std::list<ServiceTypeInfo> records;
  return get_svcinfo(&records) == 0 && !records.empty();
}

// 0 when the child ended by itself with status 0; -1 when it outlived the
// bound and was killed; otherwise its status, 128 + signal if one ended it.
int waitBounded(pid_t child) {
  const auto deadline = Clock::now() + kChildBound;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -2;
    std::this_thread::sleep_for(2ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

struct Mix {
  const char* name;
  int listers;
  int lookers;
  int senders;
};

TEST(ForkUnderLoadTest, EveryChildAnswersWhateverTheParentsThreadsWereDoing) {
#if defined(__SANITIZE_ADDRESS__)
  // Seen: a child blocked for good on a lock of the sanitizer's allocator
  // that a parent thread held at the fork, in libpq's first allocation.
  GTEST_SKIP() << "AddressSanitizer's allocator does not survive a fork while other threads "
                  "allocate: the child may block inside the sanitizer itself";
#endif
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  ASSERT_TRUE(alarmLookupAnswers());
  bustest::ListenerProcess listener(bustest::freeLoopbackPort());
  ASSERT_TRUE(listener.ready());
  setenv("YOL_BUS_ENDPOINT", listener.endpoint().c_str(), 1);

  const Mix mixes[] = {
      {"listing", 1, 0, 0},
      {"lookups", 0, 2, 0},
      {"lookup, listing and send", 1, 1, 1},
  };
  for (const Mix& mix : mixes) {
    std::atomic<bool> stop{false};
    std::atomic<int> failedLookups{0}, failedListings{0}, busy{0};
    std::vector<std::thread> threads;
    const auto run = [&](auto work) {
      threads.emplace_back([&, work] {
        ++busy;
        while (!stop) work();
      });
    };
    for (int i = 0; i < mix.listers; ++i) run([&] { failedListings += listingAnswers() ? 0 : 1; });
    for (int i = 0; i < mix.lookers; ++i)
      run([&] { failedLookups += alarmLookupAnswers() ? 0 : 1; });
    for (int i = 0; i < mix.senders; ++i) {
      run([] {
        ts_yolMsg(7, "fork under load");
        std::this_thread::sleep_for(200us);
      });
    }
    while (busy < mix.listers + mix.lookers + mix.senders) std::this_thread::sleep_for(1ms);

    int hung = 0;
    for (int fork = 0; fork < kForksPerMix; ++fork) {
      // Forks land at varied points of the threads' calls.
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (fork % 7)));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const bool ok = alarmLookupAnswers() && listingAnswers() && alarmLookupAnswers();
        std::_Exit(ok ? 0 : 1);
      }
      const int status = waitBounded(child);
      EXPECT_TRUE(status == 0 || status == -1)
          << mix.name << ", fork " << fork << ": the child's lookups failed, status " << status;
      // One is enough: the rest would only wait out the bound too.
      if (status == -1) {
        ++hung;
        break;
      }
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(hung, 0) << mix.name << ": a child did not answer within " << kChildBound.count()
                       << " s";
    EXPECT_EQ(failedLookups.load(), 0) << mix.name;
    EXPECT_EQ(failedListings.load(), 0) << mix.name;
  }
  unsetenv("YOL_BUS_ENDPOINT");
}

}  // namespace
