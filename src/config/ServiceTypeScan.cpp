#include "config/ServiceTypeScan.h"

#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/GroupPath.h"
#include "config/SettingNumber.h"
#include "settingsdb/SettingDBInterApi.h"

namespace yolconfig {
namespace {

constexpr std::string_view kReservedSegments[] = {"svcmgr", "sac", "services", "locale"};
// As views, so that a comparison tests the length before any byte.
constexpr std::string_view kModuleId = "moduleid";
constexpr std::string_view kSvcType = "svctype";
constexpr std::string_view kSvcAgent = "svcagent";
constexpr std::string_view kAgentId = "agentid";
constexpr std::string_view kAgentHandle = "agenthandle";

bool isReserved(std::string_view segment) {
  for (std::string_view reserved : kReservedSegments) {
    if (segment == reserved) return true;
  }
  return false;
}

// The agent groups by trailing segment, the last group of a segment holding
// it, since the last one decides. A group's entries are read when a record
// first asks for it, and only then.
class AgentGroups {
 public:
  explicit AgentGroups(const std::list<SimGroup>& groups) {
    for (const SimGroup& group : groups) {
      const TrailingSegment segment = trailingSegment(group.groupPath);
      if (!segment.slashFound) continue;
      bySegment_.insert_or_assign(segment.text, Agent{&group, false, 0, 0});
    }
  }

  // Writes the ids of the agent that `record` names, if any.
  void join(ServiceTypeInfo& record) {
    if (bySegment_.empty()) return;
    const auto it = bySegment_.find(record.svcAgent);
    if (it == bySegment_.end()) return;
    Agent& agent = it->second;
    if (!agent.read) {
      for (const SimPara& para : agent.group->params) {
        if (para.name == kAgentId) {
          agent.id = settingToU16(para.value.c_str());
        } else if (para.name == kAgentHandle) {
          agent.handle = settingToU16(para.value.c_str());
        }
      }
      agent.read = true;
    }
    record.agentId = agent.id;
    record.agentHandle = agent.handle;
  }

 private:
  struct Agent {
    const SimGroup* group;
    bool read;
    std::uint16_t id;
    std::uint16_t handle;
  };
  // Keys view the groups' own paths, which outlive this index.
  std::unordered_map<std::string_view, Agent> bySegment_;
};

}  // namespace

void appendServiceRecords(const std::list<SimGroup>& serviceGroups,
                          std::list<ServiceTypeInfo>& records) {
  for (const SimGroup& group : serviceGroups) {
    if (isReserved(trailingSegment(group.groupPath).text)) continue;
    if (group.groupPath.empty()) continue;
    const std::string* moduleText = nullptr;
    const std::string* typeText = nullptr;
    const std::string* agentText = nullptr;
    for (const SimPara& para : group.params) {
      if (para.name == kModuleId) {
        moduleText = &para.value;
      } else if (para.name == kSvcType) {
        typeText = &para.value;
      } else if (para.name == kSvcAgent) {
        agentText = &para.value;
      }
    }
    if (typeText == nullptr || typeText->empty()) continue;
    if (agentText == nullptr || agentText->empty()) continue;
    const std::string_view name = serviceName(group.groupPath);
    if (name.empty()) continue;
    const std::uint16_t moduleId = moduleText ? settingToU16(moduleText->c_str()) : 1;
    records.push_back(ServiceTypeInfo{0, 0, moduleId, *typeText, std::string(name), *agentText});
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
