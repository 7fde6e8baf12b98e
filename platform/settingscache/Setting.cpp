#include "settingscache/Setting.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "CacheKey.h"
#include "ReaderSlots.h"
#include "StoreCache.h"
#include "settingscache/CacheStatus.h"
#include "settingsdb/SettingsStore.h"

namespace {

// Set once the library is being unloaded: calls that start afterwards fail
// cleanly, and the state is released only when no call is in flight. Each
// call marks itself in flight in its thread's own slot (ReaderSlots.h), not
// in a counter that every call writes.
std::atomic<bool> g_closed{false};

// The object lives in the library's own storage, never destroyed by static
// destructors: a caller that kept the pointer past unload-time release meets
// a closed cache, not freed memory.
alignas(OxilSetting::Setting) unsigned char g_storage[sizeof(OxilSetting::Setting)];

// Set by instance(), which may reach the private parts.
using Hook = void (*)();
std::atomic<Hook> g_release{nullptr};
std::atomic<Hook> g_childAfterFork{nullptr};

thread_local oxilsettingscache::LookupStatus t_status;

oxilsettingscache::StoreCache::Options optionsFromEnvironment() {
  oxilsettingscache::StoreCache::Options options;
  options.staleIfError =
      oxilsettingscache::staleIfErrorFrom(std::getenv(oxilsettingscache::kStaleIfErrorVariable));
  options.briefOpen = [](const std::string& location,
                         std::unique_ptr<oxilsettingsdb::SettingsStore>& out) {
    std::string ignored;
    return oxilsettingsdb::openSettingsStore(location, out, ignored,
                                             oxilsettingsdb::StorePatience::kBrief);
  };
  options.firstReopenSpread = oxilsettingscache::kFirstReopenSpread;
  return options;
}

// Runs after every exit handler at process exit, and at dlclose.
__attribute__((destructor)) void releaseAtUnload() {
  const Hook release = g_release.load();
  if (release != nullptr) release();
}

}  // namespace

namespace OxilSetting {

struct Setting::Impl {
  oxilsettingscache::StoreCache cache{
      [](const std::string& location, std::unique_ptr<oxilsettingsdb::SettingsStore>& out) {
        return oxilsettingsdb::openSettingsStore(location, out);
      },
      optionsFromEnvironment()};
};

Setting::Setting() : impl_(std::make_unique<Impl>()) {}

Setting::~Setting() = default;

Setting* Setting::instance() {
  static Setting* const setting = [] {
    Setting* made = new (g_storage) Setting();
    g_release.store([] {
      // With a call still in flight (a thread inside a lookup at process
      // exit) the state is left to the process's end. Sequentially
      // consistent, as a call's claim of its slot and its read of the flag:
      // either the call sees the close, or this sees the call.
      g_closed.store(true);
      if (oxilsettingscache::lookupsInFlight()) return;
      std::launder(reinterpret_cast<Setting*>(g_storage))->impl_.reset();
    });
    g_childAfterFork.store([] {
      // The child has one thread: nothing of the parent's is in flight
      // (the cache forgets the parent's slots).
      if (g_closed.load()) return;
      Setting* self = std::launder(reinterpret_cast<Setting*>(g_storage));
      if (self->impl_) self->impl_->cache.abandonAfterFork();
    });
    pthread_atfork(nullptr, nullptr, [] {
      const Hook child = g_childAfterFork.load();
      if (child != nullptr) child();
    });
    return made;
  }();
  return setting;
}

int Setting::getGroupParams(const std::string& key, std::map<std::string, std::string>& params) {
  params.clear();
  t_status = oxilsettingscache::LookupStatus{};
  const oxilsettingscache::CacheKey parsed = oxilsettingscache::parseCacheKey(key);
  // A key of no known form can never be found: the store is not asked.
  if (parsed.form == oxilsettingscache::CacheKey::Form::kInvalid)
    return oxilsettingscache::kSettingCacheNotFound;

  // In flight until the answer has been read: the snapshot is lent to it.
  oxilsettingscache::ReadScope call;
  if (!call.entered() || g_closed.load() || !impl_) {
    return oxilsettingscache::kSettingCacheUnavailable;
  }
  // The location is read each time, so that a process that points
  // OXIL_SETTINGS_DB elsewhere is followed.
  const char* location = std::getenv(oxilsettingsdb::kSettingsDbVariable);
  const oxilsettingscache::StoreCache::Answer answer = impl_->cache.current(
      location != nullptr ? std::string_view(location) : std::string_view(), call);
  t_status.lastFullLoad = oxilsettingsdb::fullLoadReasonName(answer.lastFullLoad);
  t_status.fullLoads = answer.fullLoads;
  if (!answer.snapshot) return oxilsettingscache::kSettingCacheUnavailable;
  t_status.answered = true;
  if (answer.stale) {
    t_status.stale = true;
    t_status.behind = answer.behind;
    t_status.verifiedAgo = std::chrono::duration_cast<std::chrono::milliseconds>(
        oxilsettingscache::coarseMonotonicNow() - answer.verifiedAt);
  }

  const bool found = parsed.form == oxilsettingscache::CacheKey::Form::kGroup
                         ? answer.snapshot->group(key, params)
                         : answer.snapshot->serviceInfo(parsed.base, parsed.name, params);
  return found ? oxilsettingscache::kSettingCacheFound : oxilsettingscache::kSettingCacheNotFound;
}

}  // namespace OxilSetting

namespace oxilsettingscache {

LookupStatus lastLookupStatus() { return t_status; }

}  // namespace oxilsettingscache
