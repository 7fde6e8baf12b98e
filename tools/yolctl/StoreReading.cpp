/*
 * Explains lookup and listing results by reading the store's groups again. lookupFailureReason
 * rules out a bad name and an unset store, then opens or borrows a connection, reads the groups
 * and hands them to lookupFailureFromGroups, which needs no store. Checks run from the outermost
 * cause inwards and the first that applies is returned, so their order decides the message.
 * serviceGroupPaths stands apart and walks listed records and groups side by side. Nothing is kept
 * between calls.
 */
#include "StoreReading.h"

#include <map>
#include <memory>

#include "FailureReason.h"
#include "cli/NearestName.h"
#include "cli/TerminalText.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"
#include "treerules/GroupPath.h"
#include "treerules/SettingNames.h"
#include "treerules/TreeRules.h"

namespace yolctl {
namespace {

using Entries = std::map<std::string, std::string>;

// A group's entries, the later of two same-named ones winning.
Entries entriesOf(const SimGroup& group) {
  // Entries { svcagent = x, svcagent = "" } end as "", which the callers then treat as no agent.
  Entries entries;
  for (const SimPara& p : group.params) entries.insert_or_assign(p.name, p.value);
  return entries;
}

// An absent entry and an empty one both give "", so a caller that must tell them apart counts the
// key instead.
std::string valueOf(const Entries& entries, const char* name) {
  const auto it = entries.find(name);
  return it != entries.end() ? it->second : std::string();
}

// rfind from position 0 can match only at the start, so the rest of the text is not searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Names and paths pass through here before they enter a message, which has to stay one line.
std::string shown(const std::string& text) {
  return toolcli::escapedText(text, toolcli::Escape::kUtf8);
}

// The names that a lookup can find: those of the groups right under
// /oxil/sac/services/.
std::vector<std::string> lookupNames(const std::list<SimGroup>& groups) {
  std::vector<std::string> names;
  // sizeof counts the terminating NUL, hence the - 1; this holds only while the constant is an
  // array, not a pointer.
  const std::size_t prefix = sizeof yolconfig::kLookupServicesPath - 1;
  for (const SimGroup& g : groups) {
    const std::string& path = g.groupPath;
    // The size test comes before the subtraction below, which would wrap around for the bare
    // services path.
    if (!startsWith(path, yolconfig::kLookupServicesPath) || path.size() <= prefix + 1 ||
        path.back() != '/') {
      continue;
    }
    // "/oxil/sac/services/alarm/" gives "alarm"; a deeper "/oxil/sac/services/a/b/" gives "a/b",
    // which isLookupName refuses for its '/'.
    const std::string name = path.substr(prefix, path.size() - prefix - 1);
    if (isLookupName(name)) names.push_back(name);
  }
  return names;
}

}  // namespace

bool isLookupName(const std::string& name) { return yolconfig::isLookupName(name); }

std::string lookupFailureHead(const std::string& name) {
  return "no agent id and module id for service " + shown(name) + ": ";
}

// Without a slash the result is false and `name` keeps its old value.
bool agentNameOf(const std::string& path, std::string& name) {
  const yolconfig::TrailingSegment segment = yolconfig::trailingSegment(path);
  if (segment.slashFound) name.assign(segment.text);
  return segment.slashFound;
}

std::string storeOpenReason(const std::string& location) {
  std::unique_ptr<oxilsettingsdb::SettingsStore> store;
  std::string error;
  if (oxilsettingsdb::openSettingsStore(location, store, error) == oxilsettingsdb::kSettingDbOk) {
    return std::string();
  }
  return error;
}

std::string lookupFailureFromGroups(const std::string& name, const std::string& shownStore,
                                    const std::list<SimGroup>& groups) {
  const std::string path = yolconfig::kLookupServicesPath + name + "/";
  const SimGroup* service = nullptr;
  // No break: of several groups with this path the last in store order is used.
  for (const SimGroup& g : groups) {
    if (g.groupPath == path) service = &g;
  }
  if (service == nullptr) {
    std::string elsewhere;
    for (const SimGroup& g : groups) {
      if (yolconfig::isServicePath(g.groupPath) && yolconfig::serviceName(g.groupPath) == name) {
        elsewhere = g.groupPath;
        break;
      }
    }
    std::string reason = shownStore + " holds no group " + shown(path);
    if (!elsewhere.empty()) {
      reason += " (a lookup reads only that group; " + shown(name) + " is configured under " +
                shown(elsewhere) + ")";
    } else {
      // A near name is offered only when the exact one is configured nowhere, and only from names
      // that a lookup could find.
      const std::string meant = toolcli::nearestName(name, lookupNames(groups));
      if (!meant.empty()) reason += "; did you mean " + shown(meant) + "?";
    }
    return reason;
  }
  const std::string agent = valueOf(entriesOf(*service), yolconfig::kServiceAgentEntry);
  if (agent.empty()) {
    return "its group " + shown(path) + " has no \"svcagent\", so no agent serves it";
  }
  const SimGroup* unnumbered = nullptr;
  // The search goes on past an agent group without an id, since a later one of the same last
  // segment may have it. Either entry is enough, and its presence counts, not its value.
  for (const SimGroup& g : groups) {
    std::string agentName;
    if (!agentNameOf(g.groupPath, agentName) || agentName != agent) continue;
    const Entries entries = entriesOf(g);
    if (entries.count(yolconfig::kAgentIdEntry) != 0 ||
        entries.count(yolconfig::kAgentHandleEntry) != 0) {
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
                                oxilsettingsdb::SettingsStore* opened) {
  const std::string head = lookupFailureHead(name);
  if (!isLookupName(name)) {
    return head + "a service name is not empty and holds no '/', '&&&' or '@@@'";
  }
  if (store == nullptr || *store == '\0') {
    return head + "OXIL_SETTINGS_DB is not set; point it at the settings store";
  }
  // Declared outside the block because `opened` may point into it until selectAll and lastError
  // are done; a connection passed in stays the caller's.
  std::unique_ptr<oxilsettingsdb::SettingsStore> own;
  if (opened == nullptr) {
    std::string error;
    const int code = oxilsettingsdb::openSettingsStore(store, own, error);
    if (code != oxilsettingsdb::kSettingDbOk) return head + storeProblem(store, code, error);
    opened = own.get();
  }
  std::list<SimGroup> groups;
  const int code = opened->selectAll(groups);
  if (code != oxilsettingsdb::kSettingDbOk) {
    return head + storeProblem(store, code, opened->lastError());
  }
  return head + lookupFailureFromGroups(name, storeText(store), groups);
}

std::vector<std::string> serviceGroupPaths(const std::list<ServiceTypeInfo>& records,
                                           const std::list<SimGroup>& groups) {
  std::vector<std::string> paths;
  auto next = groups.begin();
  // Records and groups are taken to be in the same order. After a match the search resumes behind
  // that group, so two equal records get two different groups; a record without a match leaves
  // `next` where it was, so those after it can still be found.
  for (const ServiceTypeInfo& r : records) {
    std::string found;
    for (auto g = next; g != groups.end(); ++g) {
      if (!yolconfig::isServicePath(g->groupPath)) continue;
      const std::string_view name = yolconfig::serviceName(g->groupPath);
      if (yolconfig::isReservedName(name) || name != r.svcName) continue;
      const Entries entries = entriesOf(*g);
      // Type and agent must agree as well as the name, with the later of repeated entries
      // deciding.
      if (valueOf(entries, yolconfig::kServiceTypeEntry) != r.svcType ||
          valueOf(entries, yolconfig::kServiceAgentEntry) != r.svcAgent) {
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
