#ifndef OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_
#define OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_

#include <list>
#include <map>
#include <string>
#include <unordered_map>

#include "settingsdb/SimGroup.h"

namespace OxilSetting::cache {

// One state of the settings store, indexed for lookups. Immutable once
// built, so any number of threads may read it at once.
class SettingsSnapshot {
 public:
  using Params = std::map<std::string, std::string>;

  // `groups` in store order, as SettingsStore::selectAll() delivers them.
  explicit SettingsSnapshot(const std::list<SimGroup>& groups);

  // The entries of the group at `path` (the later of two same-named entries
  // wins); null when there is no such group.
  const Params* group(const std::string& path) const;

  // Replaces `out` with the service information of the group at `path`: its
  // entries without any "agentid" or "agenthandle" of its own, "moduleid"
  // "1" when it has none, and the serving agent's "agentid" and
  // "agenthandle" when its "svcagent" names one. False, `out` untouched,
  // when there is no such group.
  bool serviceInfo(const std::string& path, Params& out) const;

 private:
  struct AgentIds {
    std::string agentId;
    std::string agentHandle;
  };

  std::unordered_map<std::string, Params> groups_;
  // By agent name; the last agent group in store order with a name holds it.
  std::unordered_map<std::string, AgentIds> agents_;
};

}  // namespace OxilSetting::cache

#endif  // OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_
