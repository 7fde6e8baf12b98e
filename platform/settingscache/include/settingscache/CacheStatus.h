#ifndef OXIL_SETTINGSCACHE_CACHESTATUS_H_
#define OXIL_SETTINGSCACHE_CACHESTATUS_H_

// What the last lookup of the calling thread answered from, for tools that
// show whether a host is running on stale settings (see StoreCache.h).

#include <chrono>

#include "settingscache/export.h"

namespace oxilsettingscache {

struct LookupStatus {
  // The last Setting::getGroupParams() of this thread answered from a
  // snapshot of the store (found or not found); false before any lookup and
  // after one that gave kSettingCacheUnavailable.
  bool answered = false;
  // That snapshot could not be confirmed, since the store could not be read.
  bool stale = false;
  // How long before that lookup the snapshot was last confirmed (0 when not
  // stale).
  std::chrono::milliseconds verifiedAgo{0};
};

OXIL_SETTINGSCACHE_API LookupStatus lastLookupStatus();

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_CACHESTATUS_H_
