/*
 * Formats service records as an aligned table or a JSON array, and a single lookup's answer as
 * text or JSON. The table is built in two passes: the cells are escaped and stored first, then
 * measured, and only then padded and joined. Group paths are matched to records by position, so
 * both lists must be in the same order.
 */
#include "ServiceTable.h"

#include <algorithm>
#include <array>

#include "cli/Json.h"
#include "cli/TerminalText.h"

namespace yolctl {
namespace {

// Counts GROUP, which has to stay last: the table drops it by using one column fewer. The
// headings, the numeric flags and the cells of a row share this order.
constexpr std::size_t kColumns = 7;
constexpr std::array<const char*, kColumns> kHeadings = {
    "TYPE", "NAME", "AGENT", "AGENT ID", "AGENT HANDLE", "MODULE ID", "GROUP"};
constexpr std::array<bool, kColumns> kNumeric = {false, false, false, true, true, true, false};

using Row = std::array<std::string, kColumns>;

std::string shown(const std::string& text) {
  return toolcli::escapedText(text, toolcli::Escape::kUtf8);
}

}  // namespace

std::string serviceTable(const std::list<ServiceTypeInfo>& records,
                         const std::vector<std::string>* groups) {
  const std::size_t columns = groups != nullptr ? kColumns : kColumns - 1;
  std::vector<Row> rows;
  // The headings are a row like the others, so they count towards the widths and appear even for
  // an empty list.
  rows.push_back({});
  std::copy(kHeadings.begin(), kHeadings.end(), rows.front().begin());
  std::size_t index = 0;
  for (const ServiceTypeInfo& r : records) {
    rows.push_back({shown(r.svcType), shown(r.svcName), shown(r.svcAgent),
                    std::to_string(r.agentId), std::to_string(r.agentHandle),
                    std::to_string(r.moduleId),
                    groups != nullptr && index < groups->size() ? shown((*groups)[index]) : ""});
    ++index;
  }
  std::array<std::size_t, kColumns> width{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < columns; ++c) {
      // Measures the escaped text in columns, not bytes: a newline shown as \x0a takes four.
      width[c] = std::max(width[c], toolcli::columnsOf(row[c]));
    }
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) line += "  ";
      // Cannot go below zero, since the width is the largest value of this same measure in the
      // column.
      const std::string pad(width[c] - toolcli::columnsOf(row[c]), ' ');
      // Under "AGENT ID", 8 wide, the value 12 gets six blanks in front.
      line += kNumeric[c] ? pad + row[c] : row[c] + pad;
    }
    // Removes the padding of a last cell that is short or empty.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

// Passes the values on without the table's backslash escapes; jsonText does the encoding.
std::string serviceJson(const std::list<ServiceTypeInfo>& records,
                        const std::vector<std::string>* groups) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::size_t index = 0;
  for (const ServiceTypeInfo& r : records) {
    nlohmann::ordered_json record = {{"type", r.svcType},
                                     {"name", r.svcName},
                                     {"agent", r.svcAgent},
                                     {"agentId", r.agentId},
                                     {"agentHandle", r.agentHandle},
                                     {"moduleId", r.moduleId}};
    if (groups != nullptr) {
      // An empty path and a list that is too short both give null.
      const bool known = index < groups->size() && !(*groups)[index].empty();
      record["group"] = known ? nlohmann::ordered_json((*groups)[index]) : nullptr;
    }
    list.push_back(std::move(record));
    ++index;
  }
  return toolcli::jsonText(list, 2);
}

std::string lookupText(std::uint16_t agentId, std::uint16_t moduleId) {
  return "agent id:  " + std::to_string(agentId) + "\nmodule id: " + std::to_string(moduleId) +
         "\n";
}

std::string lookupJson(const std::string& name, std::uint16_t agentId, std::uint16_t moduleId) {
  return toolcli::jsonText({{"name", name}, {"agentId", agentId}, {"moduleId", moduleId}}, 2);
}

}  // namespace yolctl
