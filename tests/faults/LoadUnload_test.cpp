// A host that loads and unloads the library over and over: each cycle calls
// every entry point; nothing may crash, and the heap may grow by no more than
// the one accessor that each load leaves behind by design. The platform
// libraries stay loaded after an unload, with the settings cache's
// connection open: later loads use the same ones, and nothing piles up.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "OpenDescriptors.h"
#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

extern "C" void __lsan_ignore_object(const void*) __attribute__((weak));

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers own the heap there (and LeakSanitizer counts leaks), so
// this binary counts nothing itself.
constexpr bool kCountBytes = false;
constexpr int kCycles = 100;
#else
constexpr bool kCountBytes = true;
constexpr int kCycles = 1000;
#endif

// Bytes in use on the heap, whoever allocated them: the allocation calls of
// every library in the process are interposed here (glibc's own entry
// points do the work), so heap statistics' caching does not blur the count.
std::atomic<long long> g_liveBytes{0};

}  // namespace

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define INTERPOSE extern "C" __attribute__((visibility("default")))
namespace {
void* counted(void* p) {
  if (p != nullptr) g_liveBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
}  // namespace
INTERPOSE void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
INTERPOSE void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size)); }
INTERPOSE void free(void* p) {
  if (p != nullptr) g_liveBytes -= static_cast<long long>(malloc_usable_size(p));
  __libc_free(p);
}
INTERPOSE void* realloc(void* p, std::size_t size) {
  const long long old = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, size);
  if (q != nullptr || size == 0) g_liveBytes -= old;
  return counted(q);
}
#endif

namespace {

// One load, a call of each entry point, one unload.
void cycle() {
  void* lib = dlopen(YOLCONFIG_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto* instance = reinterpret_cast<YolConfig* (*)()>(dlsym(lib, "_ZN9YolConfig8instanceEv"));
  auto* list = reinterpret_cast<int (*)(std::list<ServiceTypeInfo>*)>(dlsym(lib, "get_svcinfo"));
  auto* lookup = reinterpret_cast<int (*)(const char*, std::uint16_t*, std::uint16_t*)>(
      dlsym(lib, "get_svcinfo_new"));
  auto* send = reinterpret_cast<void (*)(int, const char*)>(dlsym(lib, "ts_yolMsg"));
  ASSERT_TRUE(instance && list && lookup && send);
  YolConfig* accessor = instance();
  ASSERT_NE(accessor, nullptr);
  if (__lsan_ignore_object != nullptr) __lsan_ignore_object(accessor);
  std::list<ServiceTypeInfo> records;
  EXPECT_EQ(list(&records), 0);
  EXPECT_EQ(records.size(), 6u);
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  EXPECT_EQ(lookup("alarm", &agentId, &moduleId), 0);
  EXPECT_EQ(agentId, 12);
  send(1, "no bus is configured, so this goes nowhere");
  records.clear();
  ASSERT_EQ(dlclose(lib), 0);
}

TEST(LoadUnloadTest, ManyCyclesLeaveOnlyTheAccessorsBehind) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  unsetenv("YOL_BUS_ENDPOINT");
  // The first cycles settle what the process keeps once (loader caches).
  for (int i = 0; i < 10; ++i) cycle();
  const long long before = g_liveBytes.load();
  for (int i = 0; i < kCycles; ++i) {
    cycle();
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  const long long after = g_liveBytes.load();
  // The accessor is one byte, in the smallest block the heap gives.
  void* probe = std::malloc(1);
  const long long perAccessor = static_cast<long long>(malloc_usable_size(probe));
  std::free(probe);
  if (kCountBytes) {
    std::printf("%d cycles: heap in use grew by %lld bytes (%lld per accessor allowed)\n", kCycles,
                after - before, perAccessor);
    EXPECT_GT(after, before) << "the count sees nothing: are the allocation calls interposed?";
    EXPECT_LE(after - before, kCycles * perAccessor);
  }
}

TEST(LoadUnloadTest, PlatformLibrariesAndTheCacheStayUntilExit) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  unsetenv("YOL_BUS_ENDPOINT");
  const int before = testsupport::openDescriptors();
  cycle();
  ASSERT_FALSE(HasFailure());
  const int kept = testsupport::openDescriptors();
  for (const char* soname : {"liboxilsettingsdb.so.1", "liboxilsettingscache.so.1",
                             "liboxilbus.so.1", "liboxiltao.so.1", "liboxilcommon.so.1"}) {
    void* still = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << soname << " was unloaded";
    if (still != nullptr) dlclose(still);
  }
  for (int i = 0; i < 20 && !HasFailure(); ++i) cycle();
  // The cache's connection (on SQLite the store, and in WAL mode its -wal
  // and -shm) is the same one through every later load.
  EXPECT_GE(kept, before);
  EXPECT_EQ(testsupport::openDescriptors(), kept);
}

// A thread that looked up through the library ends after the library was
// unloaded: nothing of the library's runs at a thread's end (its
// thread-local state has no destructor), so nothing holds the unload back,
// and the thread's end touches nothing that was unloaded.
TEST(LoadUnloadTest, AThreadThatLookedUpEndsAfterTheUnload) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  void* lib = dlopen(YOLCONFIG_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto* lookup = reinterpret_cast<int (*)(const char*, std::uint16_t*, std::uint16_t*)>(
      dlsym(lib, "get_svcinfo_new"));
  ASSERT_NE(lookup, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  bool looked = false;
  bool end = false;
  int answer = -1;
  std::uint16_t agentId = 0;
  std::thread thread([&] {
    std::uint16_t moduleId = 0;
    const int found = lookup("alarm", &agentId, &moduleId);
    std::unique_lock<std::mutex> lock(mutex);
    answer = found;
    looked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return end; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return looked; });
  }
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(agentId, 12);
  ASSERT_EQ(dlclose(lib), 0);
  void* still = dlopen(YOLCONFIG_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "a thread that looked up holds the library";
  if (still != nullptr) dlclose(still);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    end = true;
  }
  changed.notify_all();
  thread.join();
  cycle();
}

}  // namespace
