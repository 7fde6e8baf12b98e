#include "config/ServiceTypeScan.h"

#include <string>
#include <string_view>
#include <utility>

#include "config/AgentIndex.h"
#include "config/InitFailureLine.h"
#include "config/LiteralEquals.h"
#include "config/SettingNumber.h"
#include "settingsdb/SettingDBInterApi.h"
#include "treerules/GroupPath.h"
#include "treerules/SettingNames.h"
#include "treerules/TreeRules.h"

namespace yolconfig {
namespace {

// Fills `record` from one service group, or returns false to skip the
// group. Takes the group's texts over, since the group is released next.
bool fillRecord(SimGroup& group, ServiceTypeInfo& record) {
  // The service's name and the segment the reserved names are tested on
  // are the same text.
  const std::string_view name = serviceName(group.groupPath);
  if (name.empty() || isReservedName(name)) return false;
  std::string* moduleText = nullptr;
  std::string* typeText = nullptr;
  std::string* agentText = nullptr;
  for (SimPara& para : group.params) {
    if (equalsLiteral(para.name, kModuleIdEntry)) {
      moduleText = &para.value;
    } else if (equalsLiteral(para.name, kServiceTypeEntry)) {
      typeText = &para.value;
    } else if (equalsLiteral(para.name, kServiceAgentEntry)) {
      agentText = &para.value;
    }
  }
  if (typeText == nullptr || typeText->empty()) return false;
  if (agentText == nullptr || agentText->empty()) return false;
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
  // Each group is released as soon as it has been read, so that the groups
  // and the records never all coexist. One working record, moved into each
  // new node: the insertion either happens whole or not at all.
  ServiceTypeInfo working;
  while (!serviceGroups.empty()) {
    if (fillRecord(serviceGroups.front(), working)) records.push_back(std::move(working));
    serviceGroups.pop_front();
  }
}

int scanServiceTypes(std::list<ServiceTypeInfo>& records) {
  OxilSetting::SettingDBInterApi db(kServiceDatabase);
  const int code = db.initialize();
  if (code != 0) {
    writeInitFailure(code);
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
