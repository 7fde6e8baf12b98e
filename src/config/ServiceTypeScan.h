#ifndef YOLCONFIG_CONFIG_SERVICETYPESCAN_H_
#define YOLCONFIG_CONFIG_SERVICETYPESCAN_H_

#include <list>

#include "config/InitFailureLine.h"
#include "settingsdb/SimGroup.h"
#include "yolconfig/YolConfig.h"

namespace yolconfig {

// What the listing asks of the settings database, byte for byte; the groups
// they select are read back in code by isServicePath() (treerules) for the
// tools. The platform's settings database library runs each as an SQL
// condition over its two tables, so the table and column names in them are
// its; the paths and entry names are those the stored settings trees hold.
// Frozen: the value, relied on by the platform's settings database library
// and by the settings trees the platform stores; the C++ name is ours.
inline constexpr char kServiceCriteria[] =
    "tbl_setting_group.name  like '/oxil/%/sac/%/' or tbl_setting_group.name like "
    "'/oxil/sac/services/%'";
// Frozen: the value, relied on by the platform's settings database library
// and by the settings trees the platform stores; the C++ name is ours.
inline constexpr char kAgentCriteria[] = " tbl_setting_para.name in ('agentid','agenthandle') ";
// The number of the database that holds the settings tree, as the
// platform's settings database library numbers its databases.
// Frozen: the value, relied on by the platform's settings database library;
// the C++ name is ours.
inline constexpr int kServiceDatabase = 1;

// Service pass: appends one record per usable service group, in list order,
// releasing each group once it has been read (`serviceGroups` ends empty; an
// exception leaves the groups not yet read in it). Groups named by a
// reserved segment, or lacking a type or an agent, are skipped without a
// trace.
void appendServiceRecords(std::list<SimGroup>& serviceGroups, std::list<ServiceTypeInfo>& records);

// The whole listing on one query object of the settings database: the
// service pass, then the agent pass (joinAgents(), AgentIndex.h). When the
// database cannot be initialised, writes the diagnostic line
// (writeInitFailure); what that write throws, as the host asked std::cout,
// reaches the caller after the query object is released.
int scanServiceTypes(std::list<ServiceTypeInfo>& records);

}  // namespace yolconfig

#endif  // YOLCONFIG_CONFIG_SERVICETYPESCAN_H_
