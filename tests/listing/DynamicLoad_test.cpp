// Loads the built library as a host would, checks what it exports, and
// reloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <list>
#include <set>

#include "ElfSymbols.h"
#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

// The accessor is never freed, so each unload leaves one behind by design;
// tell LeakSanitizer (when present) that these are expected.
extern "C" void __lsan_ignore_object(const void*) __attribute__((weak));

namespace {

void expectLeftBehind(const void* accessor) {
  if (__lsan_ignore_object != nullptr) __lsan_ignore_object(accessor);
}

const std::set<std::string> kExpectedExports = {
    "_ZN9YolConfig11m_pInstanceE",
    "_ZN9YolConfig14getSvcTypeInfoERNSt7__cxx114listI15ServiceTypeInfoSaIS2_EEE",
    "_ZN9YolConfig8instanceEv",
    "_ZN9YolConfigC1Ev",
    "_ZN9YolConfigC2Ev",
    "_ZN9YolConfigaSERKS_",
    "get_svcinfo",
    "get_svcinfo_new",
    "ts_yolMsg",
};

class Library {
 public:
  Library() : handle_(dlopen(YOLCONFIG_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  template <typename F>
  F* symbol(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

TEST(DynamicLoadTest, ExportsExactlyTheEntryPoints) {
  EXPECT_EQ(testsupport::exportedDynamicSymbols(YOLCONFIG_LIBRARY_FILE), kExpectedExports);
}

TEST(DynamicLoadTest, ListsUnloadsAndCreatesANewAccessorWhenLoadedAgain) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  YolConfig* first = nullptr;
  {
    Library lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    auto* list = lib.symbol<int(std::list<ServiceTypeInfo>*)>("get_svcinfo");
    auto* instance = lib.symbol<YolConfig*()>("_ZN9YolConfig8instanceEv");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(instance, nullptr);
    std::list<ServiceTypeInfo> records;
    EXPECT_EQ(list(&records), 0);
    EXPECT_EQ(records.size(), 6u);
    first = instance();
    ASSERT_NE(first, nullptr);
    expectLeftBehind(first);
    EXPECT_EQ(instance(), first);
  }
  Library again;
  ASSERT_TRUE(again.loaded()) << dlerror();
  auto* accessor = again.symbol<std::atomic<YolConfig*>>("_ZN9YolConfig11m_pInstanceE");
  ASSERT_NE(accessor, nullptr);
  EXPECT_EQ(accessor->load(), nullptr) << "the library was not unloaded";
  // The lookup key's prefix is built again at load, before any call.
  auto* lookup = again.symbol<int(const char*, std::uint16_t*, std::uint16_t*)>("get_svcinfo_new");
  ASSERT_NE(lookup, nullptr);
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  EXPECT_EQ(lookup("alarm", &agentId, &moduleId), 0);
  EXPECT_EQ(agentId, 12);
  EXPECT_EQ(moduleId, 3);
  auto* instance = again.symbol<YolConfig*()>("_ZN9YolConfig8instanceEv");
  YolConfig* second = instance();
  ASSERT_NE(second, nullptr);
  expectLeftBehind(second);
  // The first accessor is never freed, so the new one has another address.
  EXPECT_NE(second, first);
  std::list<ServiceTypeInfo> records;
  EXPECT_EQ(again.symbol<int(std::list<ServiceTypeInfo>*)>("get_svcinfo")(&records), 0);
  EXPECT_EQ(records.size(), 6u);
}

}  // namespace
