#ifndef OXIL_SETTINGSCACHE_SETTING_H_
#define OXIL_SETTINGSCACHE_SETTING_H_

#include <map>
#include <memory>
#include <string>

#include "settingscache/export.h"

namespace oxilsettingscache {

// Results of OxilSetting::Setting::getGroupParams().
enum SettingCacheCode : int {
  kSettingCacheFound = 0,
  kSettingCacheNotFound = 1,     // no such group, or a key of no known form
  kSettingCacheUnavailable = 2,  // no store configured, or the store cannot be read now
};

}  // namespace oxilsettingscache

// Frozen: the namespace's name, relied on by the platform's callers: it is
// mangled into every exported symbol declared in it.
namespace OxilSetting {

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
// memory after a cheap check that the store is unchanged (no round trip, and
// on an SQLite store in WAL mode no system call).
// - SQLite: the next lookup after another process's commit sees it; a store
//   file replaced or deleted is seen shortly after. A writer's open
//   transaction does not fail lookups: they answer from the last committed
//   state.
// - PostgreSQL: a commit is seen once its change notice has arrived
//   (eventual); with OXIL_SETTINGS_FRESHNESS=strict the next lookup sees it.
// When the store cannot be read for a while (a read failure, a lock wait
// past its bound, no server reachable) a lookup answers from the state it
// last verified, for at most OXIL_SETTINGS_STALE_IF_ERROR seconds since that
// verification; a store deleted or replaced by something that is not a
// settings store is no such outage, and gives kSettingCacheUnavailable at
// once.
//
// Waits: one lookup at a time uses the store, within the store's own bounds.
// Other threads' lookups meanwhile wait briefly and then answer from the
// current state when a stale answer is allowed, or wait for that lookup
// (within a bound of their own) when not.
//
// The numbers (each bound, interval and default above) are in the README,
// section "Reliability: what a call waits for, outages, exit and fork".
//
// Threads: instance() and getGroupParams() may be called from any threads at
// once.
// Exit and unload: the object is made on first use and never destroyed by
// static destructors, so lookups from exit handlers (whenever registered)
// work. Its state is released when the library is unloaded (at dlclose, or
// after every exit handler at process exit), provided no call is in flight
// then; a call that starts after that gives kSettingCacheUnavailable. With a
// call in flight at process exit the state is left to the process's end.
// fork(): the child starts with a fresh state and its next lookup opens its
// own connection; the parent's connection is neither used nor closed there.
// Exceptions: only std::bad_alloc leaves a member.
// Frozen: the name, relied on by the platform's callers.
class OXIL_SETTINGSCACHE_API Setting {
 public:
  // The one process-wide object; never null.
  // Frozen: the name, relied on by the platform's callers.
  static Setting* instance();

  // Replaces the content of `params` with the answer for `key`, entry names
  // to values, and returns kSettingCacheFound; otherwise leaves `params`
  // empty and returns kSettingCacheNotFound or kSettingCacheUnavailable.
  // Frozen: the name, relied on by the platform's callers.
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
