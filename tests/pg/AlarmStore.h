#ifndef YOLCONFIG_TESTS_PG_ALARMSTORE_H_
#define YOLCONFIG_TESTS_PG_ALARMSTORE_H_

// Test support for the PostgreSQL suites: the one-service tree most of them
// watch, the write that changes it, and the database a location names.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsWriter.h"

namespace testsupport {

// Service "alarm" served by agent "ag1", whose "agentid" is `agentId`.
inline FixtureTree alarmTree(const std::string& agentId) {
  return {{"/oxil/sac/services/alarm/",
           {{"svctype", "alarmsvc"}, {"svcagent", "ag1"}, {"moduleid", "3"}}},
          {"/oxil/agents/ag1/", {{"agentid", agentId}, {"agenthandle", "1"}}}};
}

// Sets ag1's "agentid" through the writer seam, as another program would.
inline void setAgentId(const std::string& writerLocation, const std::string& agentId) {
  std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(oxilsettingsdb::openSettingsWriter(writerLocation, false, writer, error),
            oxilsettingsdb::kSettingDbOk)
      << error;
  ASSERT_EQ(writer->setEntry("/oxil/agents/ag1/", "agentid", agentId), oxilsettingsdb::kSettingDbOk)
      << writer->lastError();
}

// What `oxil-settings init` does to the store: its schema, made, repaired or
// upgraded.
inline void initStore(const std::string& writerLocation) {
  std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(oxilsettingsdb::openSettingsWriter(writerLocation, true, writer, error),
            oxilsettingsdb::kSettingDbOk)
      << error;
  ASSERT_EQ(writer->createSchema(), oxilsettingsdb::kSettingDbOk) << writer->lastError();
}

// The dbname of a keyword/value location.
inline std::string databaseOf(const std::string& location) {
  const std::size_t from = location.find("dbname=") + 7;
  return location.substr(from, location.find(' ', from) - from);
}

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_PG_ALARMSTORE_H_
