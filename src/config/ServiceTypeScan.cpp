#include "config/ServiceTypeScan.h"

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/GroupPath.h"
#include "config/SettingNumber.h"
#include "settingsdb/SettingDBInterApi.h"

namespace yolconfig {
namespace {

// Whole-string comparison with a literal: the length is a constant, so the
// bytes compare in a load or two instead of a call.
template <std::size_t N>
bool is(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

bool isReserved(std::string_view segment) {
  return is(segment, "svcmgr") || is(segment, "sac") || is(segment, "services") ||
         is(segment, "locale");
}

// The agent groups by trailing segment in one open-addressed table, the
// last group of a segment holding it, since the last one decides. A group's
// entries are read when a record first asks for it, and only then. One
// allocation for the whole table, whatever the number of agents.
class AgentGroups {
 public:
  explicit AgentGroups(const std::list<SimGroup>& groups) {
    if (groups.empty()) return;
    std::size_t capacity = 8;
    while (capacity < groups.size() * 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (const SimGroup& group : groups) {
      const TrailingSegment segment = trailingSegment(group.groupPath);
      if (!segment.slashFound) continue;
      Slot& slot = find(segment.text);
      slot.name = segment.text;
      slot.group = &group;
    }
  }

  // Writes the ids of the agent that `record` names, if any.
  void join(ServiceTypeInfo& record) {
    if (slots_.empty()) return;
    Slot& agent = find(record.svcAgent);
    if (agent.group == nullptr) return;
    if (!agent.read) {
      for (const SimPara& para : agent.group->params) {
        if (is(para.name, "agentid")) {
          agent.id = settingToU16(para.value.c_str());
        } else if (is(para.name, "agenthandle")) {
          agent.handle = settingToU16(para.value.c_str());
        }
      }
      agent.read = true;
    }
    record.agentId = agent.id;
    record.agentHandle = agent.handle;
  }

 private:
  struct Slot {
    std::string_view name;            // views the group's own path
    const SimGroup* group = nullptr;  // null: a free slot
    bool read = false;
    std::uint16_t id = 0;
    std::uint16_t handle = 0;
  };

  // FNV-1a: agent names are short, and this stays inline.
  static std::size_t hash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  // The slot that holds `name`, or the free slot where it would go. The
  // table is never more than half full, so a free slot is always found.
  Slot& find(std::string_view name) {
    for (std::size_t i = hash(name) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.group == nullptr || slot.name == name) return slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Fills `record` from one service group, or returns false to skip the
// group. Takes the group's texts over, since the group is released next.
bool fillRecord(SimGroup& group, ServiceTypeInfo& record) {
  const std::string& path = group.groupPath;
  if (isReserved(trailingSegment(path).text)) return false;
  if (path.empty()) return false;
  std::string* moduleText = nullptr;
  std::string* typeText = nullptr;
  std::string* agentText = nullptr;
  for (SimPara& para : group.params) {
    if (is(para.name, "moduleid")) {
      moduleText = &para.value;
    } else if (is(para.name, "svctype")) {
      typeText = &para.value;
    } else if (is(para.name, "svcagent")) {
      agentText = &para.value;
    }
  }
  if (typeText == nullptr || typeText->empty()) return false;
  if (agentText == nullptr || agentText->empty()) return false;
  const std::string_view name = serviceName(path);
  if (name.empty()) return false;
  record.agentId = 0;
  record.agentHandle = 0;
  record.moduleId = moduleText ? settingToU16(moduleText->c_str()) : 1;
  record.svcName.assign(name);
  record.svcType = std::move(*typeText);
  record.svcAgent = std::move(*agentText);
  return true;
}

}  // namespace

void appendServiceRecords(std::list<SimGroup>& serviceGroups, std::list<ServiceTypeInfo>& records) {
  // Each group is released as soon as it has been read: the groups and the
  // records then never all coexist, and the memory freed is still in cache.
  // One working record, moved into each new node: the insertion either
  // happens whole or not at all.
  ServiceTypeInfo working;
  while (!serviceGroups.empty()) {
    if (fillRecord(serviceGroups.front(), working)) records.push_back(std::move(working));
    serviceGroups.pop_front();
  }
}

void joinAgents(const std::list<SimGroup>& agentGroups, std::list<ServiceTypeInfo>& records) {
  AgentGroups agents(agentGroups);
  for (ServiceTypeInfo& record : records) agents.join(record);
}

int scanServiceTypes(std::list<ServiceTypeInfo>& records) {
  OxilSetting::SettingDBInterApi db(kServiceDatabase);
  const int code = db.initialize();
  if (code != 0) {
    std::cout << kInitFailureText << code << std::endl;
    return -1;
  }
  std::list<SimGroup> groups;
  if (db.GetInfoByCritia(kServiceCriteria, groups) != 0) return -1;
  appendServiceRecords(groups, records);
  groups.clear();
  if (db.GetInfoByCritia(kAgentCriteria, groups) != 0) return -1;
  joinAgents(groups, records);
  return 0;
}

}  // namespace yolconfig
