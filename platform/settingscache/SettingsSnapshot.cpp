#include "settingscache/SettingsSnapshot.h"

#include <string_view>

#include "settingscache/AgentName.h"

namespace OxilSetting::cache {
namespace {

constexpr char kAgentId[] = "agentid";
constexpr char kAgentHandle[] = "agenthandle";
constexpr char kModuleId[] = "moduleid";
constexpr char kServiceAgent[] = "svcagent";
// What a service shows for an entry its group or its agent group lacks.
constexpr char kDefaultModuleId[] = "1";
constexpr char kMissingAgentNumber[] = "0";

const std::string& valueOr(const SettingsSnapshot::Params& params, const char* name,
                           const std::string& otherwise) {
  const auto it = params.find(name);
  return it != params.end() ? it->second : otherwise;
}

}  // namespace

SettingsSnapshot::SettingsSnapshot(const std::list<SimGroup>& groups) {
  groups_.reserve(groups.size());
  const std::string missing = kMissingAgentNumber;
  for (const SimGroup& group : groups) {
    Params& params = groups_[group.groupPath];
    params.clear();
    for (const SimPara& para : group.params) params.insert_or_assign(para.name, para.value);

    const bool isAgent = params.count(kAgentId) != 0 || params.count(kAgentHandle) != 0;
    std::string_view name;
    if (!isAgent || !agentNameOf(group.groupPath, name)) continue;
    agents_.insert_or_assign(std::string(name), AgentIds{valueOr(params, kAgentId, missing),
                                                         valueOr(params, kAgentHandle, missing)});
  }
}

const SettingsSnapshot::Params* SettingsSnapshot::group(const std::string& path) const {
  const auto it = groups_.find(path);
  return it != groups_.end() ? &it->second : nullptr;
}

bool SettingsSnapshot::serviceInfo(const std::string& path, Params& out) const {
  const Params* own = group(path);
  if (own == nullptr) return false;
  out = *own;
  // Only the serving agent speaks for the agent numbers.
  out.erase(kAgentId);
  out.erase(kAgentHandle);
  out.try_emplace(kModuleId, kDefaultModuleId);
  const auto agentName = own->find(kServiceAgent);
  // An empty "svcagent" names no agent, as in the listing.
  if (agentName == own->end() || agentName->second.empty()) return true;
  const auto agent = agents_.find(agentName->second);
  if (agent == agents_.end()) return true;
  out.emplace(kAgentId, agent->second.agentId);
  out.emplace(kAgentHandle, agent->second.agentHandle);
  return true;
}

}  // namespace OxilSetting::cache
