/*
 * Reads a settings store with one joined query and turns its rows, ordered by group, into service
 * records. A change of group id closes the previous group and decides what the new one is: a
 * service, whose record is filled in place, or an agent, whose two ids are kept under its name.
 * After the last row, records are given the ids of the agent they name.
 */
#include "BenchStore.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bench {

bool rawListing(const std::string& file, std::list<ServiceTypeInfo>& records) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 usually leaves a handle even when it fails, so it is closed here too.
    sqlite3_close(db);
    return false;
  }
  // The service groups' entries and the agent groups' ids in one pass, in
  // group order, as the listing's two criteria select them.
  const char* sql =
      "SELECT tbl_setting_group.id, tbl_setting_group.name, tbl_setting_para.name, "
      "tbl_setting_para.value FROM tbl_setting_group JOIN tbl_setting_para ON "
      "tbl_setting_para.group_id = tbl_setting_group.id WHERE "
      "tbl_setting_group.name like '/oxil/sac/services/%' OR "
      "tbl_setting_para.name in ('agentid','agenthandle') "
      "ORDER BY tbl_setting_group.id, tbl_setting_para.id";
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK;
  std::unordered_map<std::string, std::pair<int, int>> agents;
  sqlite3_int64 current = -1;
  ServiceTypeInfo* record = nullptr;
  std::string agentPath;
  std::pair<int, int> ids;
  auto finishAgent = [&] {
    if (!agentPath.empty()) {
      const std::string_view p(agentPath);
      // Starting before the trailing slash finds the one ahead of the last segment: for
      // "/oxil/agents/ag7/" (17 characters) k is 12, and the 3 characters from 13 give "ag7".
      const auto k = p.rfind('/', p.size() - 2);
      agents[std::string(p.substr(k + 1, p.size() - k - 2))] = ids;
      agentPath.clear();
    }
  };
  while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
    const char* path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    if (id != current) {
      current = id;
      // Must run before agentPath and ids are overwritten for the new group.
      finishAgent();
      record = nullptr;
      const std::string_view p(path);
      if (p.substr(0, 6) == "/oxil/" && p.find("/agents/") == std::string_view::npos) {
        records.push_back(ServiceTypeInfo{0, 0, 1, {}, {}, {}});
        // Later push_backs leave this pointer valid, as std::list does not move its elements.
        record = &records.back();
        const auto k = p.rfind('/', p.size() - 2);
        record->svcName.assign(p.substr(k + 1, p.size() - k - 2));
      } else {
        agentPath = path;
        ids = {0, 0};
      }
    }
    const std::string_view n(name);
    if (record != nullptr) {
      if (n == "moduleid") record->moduleId = static_cast<std::uint16_t>(std::atoi(value));
      if (n == "svctype") record->svcType = value;
      if (n == "svcagent") record->svcAgent = value;
    } else {
      if (n == "agentid") ids.first = std::atoi(value);
      if (n == "agenthandle") ids.second = std::atoi(value);
    }
  }
  // No further row follows to close the last group.
  finishAgent();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Joined only now because agents may come after the services that name them; a record without a
  // match keeps 0 for both ids.
  for (ServiceTypeInfo& r : records) {
    const auto it = agents.find(r.svcAgent);
    if (it != agents.end()) {
      r.agentId = static_cast<std::uint16_t>(it->second.first);
      r.agentHandle = static_cast<std::uint16_t>(it->second.second);
    }
  }
  return ok;
}

}  // namespace bench
