// Every allocation of a call may fail: the k-th allocation is made to throw
// std::bad_alloc (once, or from k on) for every k until the call completes.
// Each time the exception must reach the caller with the caller's data in a
// sound state, the call's own objects released, and nothing leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>

#include "FakeBus.h"
#include "FakeSettingCache.h"
#include "FakeSettingDb.h"
#include "config/ServiceTypeScan.h"
#include "yolconfig/YolConfig.h"

namespace {

// Allocation accounting of this binary: live blocks, and the failure switch.
std::atomic<long> g_live{0};
// Advances only while g_failAt is set, so it numbers the allocations within one run, starting at
// 1.
std::atomic<long> g_count{0};
std::atomic<long> g_failAt{0};  // 0: never
std::atomic<bool> g_failFromThenOn{false};

// With g_failAt at 3, the first two allocations succeed and the third fails. The fourth succeeds
// again in the "once" mode and fails too when g_failFromThenOn is set.
bool shouldFail() {
  const long failAt = g_failAt.load();
  if (failAt == 0) return false;
  const long n = ++g_count;
  return g_failFromThenOn ? n >= failAt : n == failAt;
}

void* allocate(std::size_t size) {
  if (shouldFail()) return nullptr;
  // A request for zero bytes must still give a non-null pointer, which malloc(0) does not promise.
  void* p = std::malloc(size ? size : 1);
  if (p != nullptr) ++g_live;
  return p;
}

void release(void* p) {
  // Deleting null is legal and was never counted, so it must not lower g_live.
  if (p == nullptr) return;
  --g_live;
  std::free(p);
}

}  // namespace

// These replacements serve the whole binary, test framework included. All forms go through
// allocate() and release(), so every block is counted once and goes back to the heap it came from.
// A null from allocate() becomes std::bad_alloc here, while the nothrow forms hand it on.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

// Runs `call` with the k-th allocation failing; true when it completed.
bool runFailingAt(long k, bool fromThenOn, const std::function<void()>& call) {
  g_count = 0;
  g_failFromThenOn = fromThenOn;
  // Setting this arms the switch, so the counter and the mode must be in place first. The
  // std::function was built by the caller before this point, so its own allocation is not among
  // those counted.
  g_failAt = k;
  bool completed = true;
  try {
    call();
  } catch (const std::bad_alloc&) {
    completed = false;
  }
  // Disarmed before returning, so that the assertions and messages that follow can allocate.
  g_failAt = 0;
  return completed;
}

// Each of the ten agents is shared by four services. The paths are long enough to need heap
// memory, which adds allocation points.
std::list<SimGroup> fixtureServices() {
  std::list<SimGroup> groups;
  for (int i = 0; i < 40; ++i) {
    groups.push_back(SimGroup{std::to_string(i),
                              "/oxil/sac/services/service-number-" + std::to_string(i) + "/",
                              {{"svctype", "type" + std::to_string(i % 3)},
                               {"svcagent", "agent-" + std::to_string(i % 10)},
                               {"moduleid", std::to_string(i)}}});
  }
  return groups;
}

std::list<SimGroup> fixtureAgents() {
  std::list<SimGroup> groups;
  for (int i = 0; i < 10; ++i) {
    // The names match the svcagent values of the services: service 13 names agent-3, whose agentid
    // is 4.
    groups.push_back(SimGroup{std::to_string(100 + i),
                              "/oxil/agents/agent-" + std::to_string(i) + "/",
                              {{"agentid", std::to_string(i + 1)}, {"agenthandle", "7"}}});
  }
  return groups;
}

void scriptListing() {
  fakes::resetSettingDb();
  // Answers go out by call order, so the listing has to query the services first and the agents
  // second.
  fakes::settingDb().answers = {{0, fixtureServices()}, {0, fixtureAgents()}};
}

TEST(AllocationFailureTest, ListingKeepsAPrefixReleasesTheQueryAndLeaksNothing) {
  std::list<ServiceTypeInfo> full;
  scriptListing();
  // This undisturbed run gives the reference for the prefix checks. Whatever it sets up once for
  // the process is also allocated before the first leak baseline is taken.
  ASSERT_EQ(YolConfig::instance()->getSvcTypeInfo(full), 0);
  ASSERT_EQ(full.size(), 40u);

  for (const bool fromThenOn : {false, true}) {
    long k = 1;
    // The loop ends at the first k whose run completes: a call with 50 allocations completes at k
    // = 51, when the failing number is never reached.
    for (;; ++k) {
      std::ostringstream where;  // before the count: its text is on the heap
      where << "k=" << k << (fromThenOn ? " from then on" : " once");
      fakes::resetSettingDb();
      // Taken before scripting, so the fixture lists count as new blocks and must be gone again by
      // the second reading.
      const long live = g_live.load();
      scriptListing();
      std::list<ServiceTypeInfo> records;
      int result = -1;
      const bool completed = runFailingAt(
          k, fromThenOn, [&] { result = YolConfig::instance()->getSvcTypeInfo(records); });
      // Checked before the next reset, which would zero the count and hide an object left alive.
      EXPECT_EQ(fakes::settingDb().liveObjects, 0) << where.str();
      // Stops the test here if there are too many records, since want would otherwise run past the
      // end of full.
      ASSERT_LE(records.size(), full.size()) << where.str();
      auto want = full.begin();
      for (const ServiceTypeInfo& r : records) {
        EXPECT_EQ(r.svcName, want->svcName) << where.str();
        EXPECT_EQ(r.svcType, want->svcType) << where.str();
        EXPECT_EQ(r.svcAgent, want->svcAgent) << where.str();
        EXPECT_EQ(r.moduleId, want->moduleId) << where.str();
        // Agent ids are either not joined yet or joined right.
        EXPECT_TRUE((r.agentId == 0 && r.agentHandle == 0) ||
                    (r.agentId == want->agentId && r.agentHandle == want->agentHandle))
            << where.str();
        ++want;
      }
      if (completed) {
        EXPECT_EQ(result, 0) << where.str();
        EXPECT_EQ(records.size(), full.size()) << where.str();
      }
      // The records and the script are the test's own blocks, so both are emptied before the count
      // is compared.
      records.clear();
      fakes::resetSettingDb();
      EXPECT_EQ(g_live.load(), live) << "leak at " << where.str();
      if (completed) break;
    }
    // Forty records need at least one list node each, so a smaller k would mean the failures did
    // not reach the listing's own allocations.
    EXPECT_GT(k, 40) << "every allocation point was tried";
    std::printf("listing, failing %s: %ld allocation points\n", fromThenOn ? "from k on" : "once",
                k);
  }
}

TEST(AllocationFailureTest, LookupLeavesTheOutValuesAloneAndLeaksNothing) {
  for (const bool fromThenOn : {false, true}) {
    long k = 1;
    for (;; ++k) {
      fakes::resetSettingCache();
      const long live = g_live.load();
      fakes::settingCache().answer = {{"agentid", "12"}, {"moduleid", "3"}, {"other", "x"}};
      // 999 differs from the scripted 12 and 3, so a write to either value before a failure shows
      // up.
      std::uint16_t agentId = 999;
      std::uint16_t moduleId = 999;
      int result = -1;
      // The fake's recording of the key and its copy of the answer allocate inside this run too,
      // so they are among the points that fail.
      const bool completed = runFailingAt(k, fromThenOn, [&] {
        result = get_svcinfo_new("a-service-name-longer-than-small-strings", &agentId, &moduleId);
      });
      if (completed) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(agentId, 12);
        EXPECT_EQ(moduleId, 3);
      } else {
        EXPECT_EQ(agentId, 999) << "k=" << k;
        EXPECT_EQ(moduleId, 999) << "k=" << k;
      }
      fakes::resetSettingCache();
      EXPECT_EQ(g_live.load(), live) << "leak at k=" << k;
      if (completed) break;
    }
    EXPECT_GT(k, 1);
    std::printf("lookup, failing %s: %ld allocation points\n", fromThenOn ? "from k on" : "once",
                k);
  }
}

TEST(AllocationFailureTest, MessageSendReleasesWhatItBuiltAndLeaksNothing) {
  for (const bool fromThenOn : {false, true}) {
    long k = 1;
    for (;; ++k) {
      fakes::resetBus();
      fakes::bus().marshalArguments = false;
      // The room reserved by resetBus() is part of this baseline. The reset at the end of the
      // round reserves the same again, so the two readings can be equal.
      const long live = g_live.load();
      const bool completed = runFailingAt(k, fromThenOn, [] {
        ts_yolMsg(-7, "a text longer than the small-string buffer of std::string");
      });
      // Whatever was built was destroyed again, in every case.
      int built = 0;
      // Building adds one and destroying takes one away, so an argument built before a failure but
      // never destroyed leaves 1.
      for (const fakes::BusEvent& e : fakes::bus().events) {
        if (e.kind == fakes::BusEvent::kArgumentBuilt || e.kind == fakes::BusEvent::kOutParamsBuilt)
          ++built;
        if (e.kind == fakes::BusEvent::kArgumentDestroyed ||
            e.kind == fakes::BusEvent::kOutParamsDestroyed)
          --built;
      }
      EXPECT_EQ(built, 0) << "k=" << k;
      if (completed) {
        // A fatal check, because the next line indexes the first call.
        ASSERT_EQ(fakes::bus().calls.size(), 1u);
        EXPECT_EQ(fakes::bus().calls[0].operation, 83031);
      }
      fakes::resetBus();
      EXPECT_EQ(g_live.load(), live) << "leak at k=" << k;
      if (completed) break;
    }
    std::printf("message, failing %s: %ld allocation points\n", fromThenOn ? "from k on" : "once",
                k);
  }
}

}  // namespace
