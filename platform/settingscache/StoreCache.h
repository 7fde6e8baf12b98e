#ifndef OXIL_SETTINGSCACHE_STORECACHE_H_
#define OXIL_SETTINGSCACHE_STORECACHE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "settingscache/SettingsSnapshot.h"
#include "settingsdb/SettingsStore.h"

namespace OxilSetting::cache {

// Keeps one connection to the settings store and the snapshot last loaded
// through it, and hands out that snapshot for as long as the store is
// unchanged.
//
// Threads: current() may be called from any threads at once; it serialises
// on one mutex, which the warm path holds only for the change check. A
// snapshot handed out stays valid for its holder after a reload.
class StoreCache {
 public:
  using Opener =
      std::function<int(const std::string& location, std::unique_ptr<SettingsStore>& out)>;

  explicit StoreCache(Opener open);

  // The state of the store at `location` now. Costs the store's change check
  // (and a check that the location still names the store that was opened)
  // while nothing changed; reopens when the location changed or was
  // replaced, reloads when the store changed. Null when the location is
  // empty or the store cannot be read; nothing stale is kept then.
  std::shared_ptr<const SettingsSnapshot> current(const std::string& location);

 private:
  bool cachedIsCurrent(const std::string& location);
  std::shared_ptr<const SettingsSnapshot> reload(const std::string& location);
  void drop();

  const Opener open_;
  std::mutex mutex_;
  // Guarded by mutex_:
  std::string location_;
  std::unique_ptr<SettingsStore> store_;
  std::uint64_t token_ = 0;  // the store's change token when snapshot_ was read
  std::shared_ptr<const SettingsSnapshot> snapshot_;
};

}  // namespace OxilSetting::cache

#endif  // OXIL_SETTINGSCACHE_STORECACHE_H_
