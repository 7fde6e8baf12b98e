#include "StoreReading.h"

#include <map>
#include <memory>

#include "FailureReason.h"
#include "cli/NearestName.h"
#include "cli/TerminalText.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"

namespace yolctl {
namespace {

constexpr char kServicesPath[] = "/oxil/sac/services/";

using Entries = std::map<std::string, std::string>;

// A group's entries, the later of two same-named ones winning.
Entries entriesOf(const SimGroup& group) {
  Entries entries;
  for (const SimPara& p : group.params) entries.insert_or_assign(p.name, p.value);
  return entries;
}

std::string valueOf(const Entries& entries, const char* name) {
  const auto it = entries.find(name);
  return it != entries.end() ? it->second : std::string();
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The service name of a group path: its final '/' dropped, then the text
// after the last '/'.
std::string serviceNameOf(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The listing's two path patterns: '/oxil/%/sac/%/' and '/oxil/sac/services/%'.
bool isServicePath(const std::string& path) {
  if (startsWith(path, kServicesPath)) return true;
  if (!startsWith(path, "/oxil/") || path.back() != '/') return false;
  const std::size_t sac = path.find("/sac/", 6);
  return sac != std::string::npos && sac + 5 <= path.size() - 1;
}

bool isReserved(const std::string& name) {
  return name == "svcmgr" || name == "sac" || name == "services" || name == "locale";
}

std::string shown(const std::string& text) {
  return toolcli::escapedText(text, toolcli::Escape::kUtf8);
}

// The names that a lookup can find: those of the groups right under
// /oxil/sac/services/.
std::vector<std::string> lookupNames(const std::list<SimGroup>& groups) {
  std::vector<std::string> names;
  const std::size_t prefix = sizeof kServicesPath - 1;
  for (const SimGroup& g : groups) {
    const std::string& path = g.groupPath;
    if (!startsWith(path, kServicesPath) || path.size() <= prefix + 1 || path.back() != '/') {
      continue;
    }
    const std::string name = path.substr(prefix, path.size() - prefix - 1);
    if (isLookupName(name)) names.push_back(name);
  }
  return names;
}

}  // namespace

bool isLookupName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("&&&") == std::string::npos && name.find("@@@") == std::string::npos;
}

std::string lookupFailureHead(const std::string& name) {
  return "no agent id and module id for service " + shown(name) + ": ";
}

bool agentNameOf(const std::string& path, std::string& name) {
  if (path.empty()) return false;
  if (path.back() != '/') {
    const std::size_t k = path.rfind('/');
    if (k == std::string::npos) return false;
    name = path.substr(k + 1);
    return true;
  }
  if (path.size() == 1) {
    name.clear();
    return true;
  }
  const std::size_t k = path.rfind('/', path.size() - 2);
  if (k == std::string::npos) return false;
  name = path.substr(k + 1, path.size() - k - 2);
  return true;
}

std::string storeOpenReason(const std::string& location) {
  std::unique_ptr<OxilSetting::SettingsStore> store;
  std::string error;
  if (OxilSetting::openSettingsStore(location, store, error) == OxilSetting::kSettingDbOk) {
    return std::string();
  }
  return error;
}

std::string lookupFailureFromGroups(const std::string& name, const std::string& shownStore,
                                    const std::list<SimGroup>& groups) {
  const std::string path = kServicesPath + name + "/";
  const SimGroup* service = nullptr;
  for (const SimGroup& g : groups) {
    if (g.groupPath == path) service = &g;
  }
  if (service == nullptr) {
    std::string elsewhere;
    for (const SimGroup& g : groups) {
      if (isServicePath(g.groupPath) && serviceNameOf(g.groupPath) == name) {
        elsewhere = g.groupPath;
        break;
      }
    }
    std::string reason = shownStore + " holds no group " + shown(path);
    if (!elsewhere.empty()) {
      reason += " (a lookup reads only that group; " + shown(name) + " is configured under " +
                shown(elsewhere) + ")";
    } else {
      const std::string meant = toolcli::nearestName(name, lookupNames(groups));
      if (!meant.empty()) reason += "; did you mean " + shown(meant) + "?";
    }
    return reason;
  }
  const std::string agent = valueOf(entriesOf(*service), "svcagent");
  if (agent.empty()) {
    return "its group " + shown(path) + " has no \"svcagent\", so no agent serves it";
  }
  const SimGroup* unnumbered = nullptr;
  for (const SimGroup& g : groups) {
    std::string agentName;
    if (!agentNameOf(g.groupPath, agentName) || agentName != agent) continue;
    const Entries entries = entriesOf(g);
    if (entries.count("agentid") != 0 || entries.count("agenthandle") != 0) {
      return shownStore +
             " now holds the service group and its agent's id, so the settings cache answered "
             "from an earlier state of the store or could not read it: try again";
    }
    unnumbered = &g;
  }
  if (unnumbered != nullptr) {
    return "the agent group " + shown(unnumbered->groupPath) +
           " that \"svcagent = " + shown(agent) + "\" names has no \"agentid\"";
  }
  return "no agent group for \"svcagent = " + shown(agent) + "\" in " + shownStore +
         ": add one such as /oxil/agents/" + shown(agent) + "/ with \"agentid\"";
}

std::string lookupFailureReason(const std::string& name, const char* store,
                                OxilSetting::SettingsStore* opened) {
  const std::string head = lookupFailureHead(name);
  if (!isLookupName(name)) {
    return head + "a service name is not empty and holds no '/', '&&&' or '@@@'";
  }
  if (store == nullptr || *store == '\0') {
    return head + "OXIL_SETTINGS_DB is not set; point it at the settings store";
  }
  std::unique_ptr<OxilSetting::SettingsStore> own;
  if (opened == nullptr) {
    std::string error;
    const int code = OxilSetting::openSettingsStore(store, own, error);
    if (code != OxilSetting::kSettingDbOk) return head + storeProblem(store, code, error);
    opened = own.get();
  }
  std::list<SimGroup> groups;
  const int code = opened->selectAll(groups);
  if (code != OxilSetting::kSettingDbOk) {
    return head + storeProblem(store, code, opened->lastError());
  }
  return head + lookupFailureFromGroups(name, storeText(store), groups);
}

std::vector<std::string> serviceGroupPaths(const std::list<ServiceTypeInfo>& records,
                                           const std::list<SimGroup>& groups) {
  std::vector<std::string> paths;
  auto next = groups.begin();
  for (const ServiceTypeInfo& r : records) {
    std::string found;
    for (auto g = next; g != groups.end(); ++g) {
      if (!isServicePath(g->groupPath)) continue;
      const std::string name = serviceNameOf(g->groupPath);
      if (isReserved(name) || name != r.svcName) continue;
      const Entries entries = entriesOf(*g);
      if (valueOf(entries, "svctype") != r.svcType || valueOf(entries, "svcagent") != r.svcAgent) {
        continue;
      }
      found = g->groupPath;
      next = std::next(g);
      break;
    }
    paths.push_back(found);
  }
  return paths;
}

}  // namespace yolctl
