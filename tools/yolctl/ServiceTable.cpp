#include "ServiceTable.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

namespace yolctl {
namespace {

constexpr std::size_t kColumns = 6;
constexpr std::array<const char*, kColumns> kHeadings = {"TYPE",     "NAME",         "AGENT",
                                                         "AGENT ID", "AGENT HANDLE", "MODULE ID"};
constexpr std::array<bool, kColumns> kNumeric = {false, false, false, true, true, true};

using Row = std::array<std::string, kColumns>;

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string serviceTable(const std::list<ServiceTypeInfo>& records) {
  std::vector<Row> rows;
  rows.push_back({});
  std::copy(kHeadings.begin(), kHeadings.end(), rows.front().begin());
  for (const ServiceTypeInfo& r : records) {
    rows.push_back({r.svcType, r.svcName, r.svcAgent, std::to_string(r.agentId),
                    std::to_string(r.agentHandle), std::to_string(r.moduleId)});
  }
  std::array<std::size_t, kColumns> width{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < kColumns; ++c) {
      if (c > 0) line += "  ";
      const std::string pad(width[c] - row[c].size(), ' ');
      line += kNumeric[c] ? pad + row[c] : row[c] + pad;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

std::string serviceJson(const std::list<ServiceTypeInfo>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ServiceTypeInfo& r : records) {
    list.push_back({{"type", r.svcType},
                    {"name", r.svcName},
                    {"agent", r.svcAgent},
                    {"agentId", r.agentId},
                    {"agentHandle", r.agentHandle},
                    {"moduleId", r.moduleId}});
  }
  return dump(list);
}

std::string lookupText(std::uint16_t agentId, std::uint16_t moduleId) {
  return "agent id:  " + std::to_string(agentId) + "\nmodule id: " + std::to_string(moduleId) +
         "\n";
}

std::string lookupJson(const std::string& name, std::uint16_t agentId, std::uint16_t moduleId) {
  return dump({{"name", name}, {"agentId", agentId}, {"moduleId", moduleId}});
}

}  // namespace yolctl
