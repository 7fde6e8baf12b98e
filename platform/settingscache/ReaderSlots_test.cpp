/*
 * Tests the reader slots from outside, with real threads that enter a ReadScope, wait inside it
 * and leave when told. The tests check that an unpublisher waits for a thread holding an older
 * epoch, that a scope counts as in flight for other threads only, that slots are reused, and that
 * the latest verification of a cache is found. The slots are shared by the whole process, so each
 * test joins its threads before it ends.
 */
#include "ReaderSlots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace oxilsettingscache {
namespace {

using namespace std::chrono_literals;

// A thread that enters a scope, holds an epoch or parks as told, and stays
// in flight until released.
class Reader {
 public:
  // Returns only once the thread is inside its scope, and holding if asked, so a test can rely on
  // that state from its next line on.
  explicit Reader(bool hold) {
    thread_ = std::thread([this, hold] {
      ReadScope scope;
      if (hold) scope.hold();
      std::unique_lock<std::mutex> lock(mutex_);
      inside_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }
  // Releases before joining: the thread sleeps until released_ is set, so a join alone would never
  // return.
  ~Reader() {
    release();
    thread_.join();
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
  std::thread thread_;
};

TEST(ReaderSlotsTest, AnUnpublisherWaitsForAHolderOfAnOlderEpochOnly) {
  for (const bool hold : {true, false}) {
    auto reader = std::make_unique<Reader>(hold);
    std::atomic<bool> waited{false};
    std::thread unpublisher([&] {
      waitForReaders(advanceReadEpoch());
      waited = true;
    });
    std::this_thread::sleep_for(50ms);
    // A holding reader must still block the unpublisher after the pause, while a parked one must
    // have let it through.
    EXPECT_EQ(waited.load(), !hold) << (hold ? "holding" : "parked");
    reader.reset();
    unpublisher.join();
    EXPECT_TRUE(waited.load());
    // A holder of the epoch since is not waited for.
    Reader later(true);
    const auto start = std::chrono::steady_clock::now();
    // `later` lets go only at the end of the iteration, so a wait on it could not end by its
    // release.
    waitForReaders(advanceReadEpoch() - 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(ReaderSlotsTest, LookupsInFlightSeesAnotherThreadsScopeOnly) {
  EXPECT_FALSE(lookupsInFlight());
  {
    const ReadScope mine;
    EXPECT_FALSE(lookupsInFlight()) << "the caller's own scope does not count";
  }
  {
    const Reader other(false);
    EXPECT_TRUE(lookupsInFlight());
  }
  EXPECT_FALSE(lookupsInFlight());
}

// Threads that look up once and end, many more than the slots kept before
// reuse: the list stops growing.
TEST(ReaderSlotsTest, ThreadsThatComeAndGoReuseTheSlots) {
  for (int i = 0; i < 600; ++i) {
    std::thread([] {
      ReadScope scope;
      EXPECT_TRUE(scope.entered());
    }).join();
  }
  const int made = readerSlotsMade();
  EXPECT_LE(made, 300);
  // One thread runs at a time, so a released slot is there for each of these and the count must
  // not move.
  for (int i = 0; i < 100; ++i) {
    std::thread([] { const ReadScope scope; }).join();
  }
  EXPECT_EQ(readerSlotsMade(), made);
}

TEST(ReaderSlotsTest, TheLatestVerificationOfACacheIsFound) {
  EXPECT_EQ(latestVerification(9001).count(), 0);
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([t] {
      ReadScope scope;
      scope.verified(9001, std::chrono::nanoseconds(t * 100));
    });
  }
  for (std::thread& t : threads) t.join();
  // The threads have ended by now, in no set order: the greatest of 100 to 400 must be kept, not
  // the last written.
  EXPECT_EQ(latestVerification(9001).count(), 400);
  EXPECT_EQ(latestVerification(9002).count(), 0);
}

}  // namespace
}  // namespace oxilsettingscache
