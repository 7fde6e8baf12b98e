#ifndef OXIL_SETTINGSCACHE_CACHESTATUS_H_
#define OXIL_SETTINGSCACHE_CACHESTATUS_H_

// What the last lookup of the calling thread answered from, for tools that
// show whether a host is running on stale settings and why it last loaded
// the whole tree (see StoreCache.h).

#include <chrono>
#include <cstdint>

#include "settingscache/export.h"

namespace oxilsettingscache {

struct LookupStatus {
  // The last Setting::getGroupParams() of this thread answered from a
  // snapshot of the store (found or not found); false before any lookup and
  // after one that gave kSettingCacheUnavailable.
  bool answered = false;
  // That snapshot could not be confirmed, since the store could not be read.
  bool stale = false;
  // Stale since the only store reached answered a version older than the
  // snapshot's, of the same epoch (a server whose replay is behind): the
  // cache does not go back in time.
  bool behind = false;
  // How long before that lookup the snapshot was last confirmed (0 when not
  // stale).
  std::chrono::milliseconds verifiedAgo{0};
  // Why the cache's last whole load was whole, in the settings database
  // library's words (fullLoadReasonName(): "a reopen", "another epoch",
  // "ahead of the store", ...; "none" before any, or when the lookup never
  // reached the cache), and how many whole loads the cache made.
  const char* lastFullLoad = "none";
  std::uint64_t fullLoads = 0;
};

OXIL_SETTINGSCACHE_API LookupStatus lastLookupStatus();

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_CACHESTATUS_H_
