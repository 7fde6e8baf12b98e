#include "config/ServiceTypeScan.h"

#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/GroupPath.h"
#include "config/SettingNumber.h"
#include "settingsdb/SettingDBInterApi.h"

namespace yolconfig {
namespace {

constexpr std::string_view kReservedSegments[] = {"svcmgr", "sac", "services", "locale"};

bool isReserved(std::string_view segment) {
  for (std::string_view reserved : kReservedSegments) {
    if (segment == reserved) return true;
  }
  return false;
}

// The records of each agent name, as a chain through `next` in list order,
// so that the agent pass touches each record once however many groups share
// a name.
class AgentIndex {
 public:
  explicit AgentIndex(std::list<ServiceTypeInfo>& records) {
    records_.reserve(records.size());
    next_.reserve(records.size());
    heads_.reserve(records.size());
    for (ServiceTypeInfo& record : records) {
      const std::size_t i = records_.size();
      records_.push_back(&record);
      next_.push_back(kEnd);
      auto [it, inserted] = heads_.try_emplace(record.svcAgent, Chain{i, i});
      if (!inserted) {
        next_[it->second.tail] = i;
        it->second.tail = i;
      }
    }
  }

  template <typename Visit>
  bool forEach(std::string_view agent, Visit visit) const {
    const auto it = heads_.find(agent);
    if (it == heads_.end()) return false;
    for (std::size_t i = it->second.head; i != kEnd; i = next_[i]) visit(*records_[i]);
    return true;
  }

 private:
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  struct Chain {
    std::size_t head;
    std::size_t tail;
  };
  std::vector<ServiceTypeInfo*> records_;
  std::vector<std::size_t> next_;
  // Keys view the records' own svcAgent, which the pass never changes.
  std::unordered_map<std::string_view, Chain> heads_;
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
      if (para.name == "moduleid") {
        moduleText = &para.value;
      } else if (para.name == "svctype") {
        typeText = &para.value;
      } else if (para.name == "svcagent") {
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
  const AgentIndex index(records);
  for (const SimGroup& group : agentGroups) {
    const TrailingSegment segment = trailingSegment(group.groupPath);
    if (!segment.slashFound) continue;
    bool read = false;
    std::uint16_t agentId = 0;
    std::uint16_t agentHandle = 0;
    index.forEach(segment.text, [&](ServiceTypeInfo& record) {
      if (!read) {
        for (const SimPara& para : group.params) {
          if (para.name == "agentid") {
            agentId = settingToU16(para.value.c_str());
          } else if (para.name == "agenthandle") {
            agentHandle = settingToU16(para.value.c_str());
          }
        }
        read = true;
      }
      record.agentId = agentId;
      record.agentHandle = agentHandle;
    });
  }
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
