#ifndef OXIL_SETTINGSCACHE_SETTING_H_
#define OXIL_SETTINGSCACHE_SETTING_H_

#include <map>
#include <memory>
#include <string>

#include "settingscache/export.h"

namespace OxilSetting {

// Results of Setting::getGroupParams().
enum SettingCacheCode : int {
  kSettingCacheFound = 0,
  kSettingCacheNotFound = 1,     // no such group, or a key of no known form
  kSettingCacheUnavailable = 2,  // no store configured, or the store cannot be read now
};

// The process's cache of the settings store (the one OXIL_SETTINGS_DB names).
//
// Keys:
// - A group path, such as "/oxil/sac/services/alarm/": that group's entries.
// - BASE "&&&OXILSYSD_getServiceInfo@@@" NAME "/": the service information of
//   the group BASE NAME "/": its own entries, "moduleid" "1" when it has none,
//   and "agentid" and "agenthandle" of its serving agent, the agent group
//   (one holding "agentid" or "agenthandle") whose path ends in the name that
//   the service's "svcagent" gives; the last such group in store order wins,
//   and a missing agent entry reads "0". Without a serving agent the answer
//   holds neither entry. NAME is taken literally: it must be non-empty and
//   hold no '/', and neither marker may appear a second time in the key.
//   Any other key containing "&&&" finds nothing.
// Within a group the later of two entries of one name wins. No key reads a
// group other than the one it names.
//
// Freshness: the first lookup loads the store; later lookups answer from
// memory after a cheap check that the store is unchanged, so a change that
// another process commits, or a store file that was deleted or replaced, is
// seen by the next lookup.
//
// Threads: instance() and getGroupParams() may be called from any threads at
// once. The object lives until the library is unloaded; it must not be used
// from static destructors that run after that.
// Exceptions: only std::bad_alloc leaves a member.
class OXIL_SETTINGSCACHE_API Setting {
 public:
  // The one process-wide object; never null.
  static Setting* instance();

  // Replaces the content of `params` with the answer for `key`, entry names
  // to values, and returns kSettingCacheFound; otherwise leaves `params`
  // empty and returns kSettingCacheNotFound or kSettingCacheUnavailable.
  int getGroupParams(const std::string& key, std::map<std::string, std::string>& params);

  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  Setting();
  ~Setting();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace OxilSetting

#endif  // OXIL_SETTINGSCACHE_SETTING_H_
