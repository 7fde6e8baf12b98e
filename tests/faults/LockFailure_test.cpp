// When the process-wide static-object lock cannot be taken, instance() must
// give null, leave the lock alone and create nothing; a later call succeeds.
// The lock's pthread calls are interposed in this binary to make that happen.
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "ChildExpect.h"
#include "yolconfig/YolConfig.h"

namespace {

std::atomic<const void*> g_target{nullptr};  // the static-object lock's own mutex
std::atomic<bool> g_failLock{false};
std::atomic<int> g_targetLocks{0};
std::atomic<int> g_targetUnlocks{0};
std::atomic<int> g_accessorNews{0};

using MutexCall = int (*)(pthread_mutex_t*);

MutexCall next(const char* name) { return reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, name)); }

}  // namespace

// Exported, so that libACE's calls bind here too.
#define INTERPOSE extern "C" __attribute__((visibility("default")))

INTERPOSE int pthread_mutex_lock(pthread_mutex_t* m) {
  static const MutexCall real = next("pthread_mutex_lock");
  if (m == g_target.load()) {
    if (g_failLock.load()) return EINVAL;
    ++g_targetLocks;
  }
  return real(m);
}

INTERPOSE int pthread_mutex_unlock(pthread_mutex_t* m) {
  static const MutexCall real = next("pthread_mutex_unlock");
  if (m == g_target.load()) ++g_targetUnlocks;
  return real(m);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size == sizeof(YolConfig)) ++g_accessorNews;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

void lockFailsThenSucceeds() {
  g_target = &ACE_Static_Object_Lock::instance()->lock();
  g_failLock = true;
  errno = 0;
  EXPECT_IN_CHILD(YolConfig::instance() == nullptr);
  // The lock reports its own code; instance() adds no ENOMEM of its own.
  EXPECT_IN_CHILD(errno == EINVAL);
  EXPECT_IN_CHILD(g_targetUnlocks.load() == 0);
  EXPECT_IN_CHILD(g_accessorNews.load() == 0);
  g_failLock = false;
  YolConfig* p = YolConfig::instance();
  EXPECT_IN_CHILD(p != nullptr);
  EXPECT_IN_CHILD(g_accessorNews.load() == 1);
  EXPECT_IN_CHILD(g_targetLocks.load() == 1 && g_targetUnlocks.load() == 1);
  // Once it exists the lock is not touched again.
  EXPECT_IN_CHILD(YolConfig::instance() == p);
  EXPECT_IN_CHILD(g_targetLocks.load() == 1 && g_targetUnlocks.load() == 1);
  std::_Exit(0);
}

TEST(LockFailureTest, InstanceGivesNullLeavesTheLockAloneAndALaterCallSucceeds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lockFailsThenSucceeds(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
