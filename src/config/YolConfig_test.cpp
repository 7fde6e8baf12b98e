/*
 * Tests how the process-wide accessor is created and how get_svcinfo() forwards to the scan. A
 * replaced non-throwing operator new counts allocations of the accessor's size and can make them
 * fail. Creation happens once per process, so those tests run in children, which report through
 * their exit code; the rest run in the test process against the scripted database.
 */
#include "yolconfig/YolConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "ChildExpect.h"
#include "FakeSettingDb.h"

// The accessor is created with the non-throwing new; replacing that operator
// here counts (and can fail) the accessor's creation. ACE allocates through
// it too, so only allocations of the accessor's size are counted or failed.
namespace {
std::atomic<int> g_nothrowNews{0};
std::atomic<bool> g_failNothrowNew{false};
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Counted before the failure switch is read, so a refused attempt counts too.
  if (size == sizeof(YolConfig)) {
    g_nothrowNews.fetch_add(1);
    if (g_failNothrowNew.load()) return nullptr;
  }
  // Allocate as the throwing form does, so every delete still matches.
  try {
    return ::operator new(size);
  } catch (...) {
    // The function is noexcept, so a bad_alloc leaving it would end the program; the caller
    // expects null.
    return nullptr;
  }
}

namespace {

// The accessor lives for the whole process, so tests of its creation run in a
// child that starts from a fresh image.
class AccessorCreationTest : public ::testing::Test {
 protected:
  // The child runs the binary anew, so it starts with no accessor and a count of 0, whatever ran
  // before.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void manyThreadsMakeTheFirstCall() {
  constexpr int kThreads = 32;
  // A starting gate: each thread counts itself off and spins until the count is 0, so the 32 first
  // calls fall close together.
  std::atomic<int> waiting{kThreads};
  std::vector<YolConfig*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
      got[i] = YolConfig::instance();
    });
  }
  for (std::thread& t : threads) t.join();
  for (YolConfig* p : got) EXPECT_IN_CHILD(p != nullptr && p == got[0]);
  // Threads that lose the race find the pointer under the lock and allocate nothing.
  EXPECT_IN_CHILD(g_nothrowNews.load() == 1);
  EXPECT_IN_CHILD(YolConfig::instance() == got[0]);
  EXPECT_IN_CHILD(g_nothrowNews.load() == 1);
  std::_Exit(0);
}

// A failed creation must leave nothing behind that blocks a later one.
void allocationFailsThenSucceeds() {
  g_failNothrowNew = true;
  errno = 0;
  EXPECT_IN_CHILD(YolConfig::instance() == nullptr);
  EXPECT_IN_CHILD(errno == ENOMEM);
  // Still absent: the next call tries again.
  EXPECT_IN_CHILD(YolConfig::instance() == nullptr);
  EXPECT_IN_CHILD(g_nothrowNews.load() == 2);
  g_failNothrowNew = false;
  YolConfig* p = YolConfig::instance();
  EXPECT_IN_CHILD(p != nullptr);
  EXPECT_IN_CHILD(YolConfig::instance() == p);
  // Two refused attempts and one that succeeded; the last call found the accessor and did not
  // allocate.
  EXPECT_IN_CHILD(g_nothrowNews.load() == 3);
  std::_Exit(0);
}

// With creation refused, instance() gives null and get_svcinfo() calls the scan directly, so the
// record must still arrive.
void listWithoutAnAccessor() {
  fakes::resetSettingDb();
  const SimGroup service{"1", "/oxil/sac/services/s/", {{"svctype", "t"}, {"svcagent", "a"}}};
  fakes::settingDb().answers.resize(2);
  fakes::settingDb().answers[0].groups.push_back(service);
  g_failNothrowNew = true;
  std::list<ServiceTypeInfo> records;
  EXPECT_IN_CHILD(get_svcinfo(&records) == 0);
  EXPECT_IN_CHILD(records.size() == 1 && records.front().svcName == "s");
  std::_Exit(0);
}

TEST_F(AccessorCreationTest, ManyThreadsMakingTheFirstCallGetOnePointer) {
  EXPECT_EXIT(manyThreadsMakeTheFirstCall(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AccessorCreationTest, FailedAllocationGivesNullAndEnomemThenALaterCallSucceeds) {
  EXPECT_EXIT(allocationFailsThenSucceeds(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AccessorCreationTest, GetSvcinfoScansEvenWithoutAnAccessor) {
  EXPECT_EXIT(listWithoutAnAccessor(), ::testing::ExitedWithCode(0), "");
}

// Assignment copies nothing and returns its left side, so the pointer stays the same.
TEST(YolConfigTest, InstanceIsStableAndSelfAssignmentChangesNothing) {
  YolConfig* p = YolConfig::instance();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(YolConfig::instance(), p);
  YolConfig& self = (*p = *p);
  EXPECT_EQ(&self, p);
}

// The empty log shows that null is rejected before a database object is made.
TEST(GetSvcinfoTest, NullListReturnsMinusOneAndDoesNothing) {
  fakes::resetSettingDb();
  EXPECT_EQ(get_svcinfo(nullptr), -1);
  EXPECT_TRUE(fakes::settingDb().calls.empty());
}

TEST(GetSvcinfoTest, PassesTheScanResultOnUnchanged) {
  const SimGroup service{"1", "/oxil/sac/services/s/", {{"svctype", "t"}, {"svcagent", "a"}}};
  struct Case {
    int serviceCode;
    int agentCode;
  };
  // Covers success, a failed service query and a failed agent query. The last returns -1 with one
  // record kept, so the sizes are compared as well as the codes.
  for (const Case c : {Case{0, 0}, Case{4, 0}, Case{0, 4}}) {
    std::list<ServiceTypeInfo> viaClass;
    std::list<ServiceTypeInfo> viaFunction;
    fakes::resetSettingDb();
    fakes::settingDb().answers = {{c.serviceCode, {service}}, {c.agentCode, {}}};
    const int classResult = YolConfig::instance()->getSvcTypeInfo(viaClass);
    // The second route needs the same starting point, so the fake is reset and loaded again.
    fakes::resetSettingDb();
    fakes::settingDb().answers = {{c.serviceCode, {service}}, {c.agentCode, {}}};
    EXPECT_EQ(get_svcinfo(&viaFunction), classResult) << c.serviceCode << "/" << c.agentCode;
    EXPECT_EQ(viaFunction.size(), viaClass.size()) << c.serviceCode << "/" << c.agentCode;
  }
}

}  // namespace
