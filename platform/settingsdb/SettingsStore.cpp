#include "settingsdb/SettingsStore.h"

#include <cstdlib>

#include "settingsdb/SchemaSql.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {

SettingsStore::~SettingsStore() = default;

SharedChangeCheck::~SharedChangeCheck() = default;

const std::string& SettingsStore::lastError() const {
  static const std::string* const kNone = new std::string;
  return *kNone;
}

int SettingsStore::markState() { return changeToken(markedToken_); }

int SettingsStore::changedSinceMark(bool& changed) {
  std::uint64_t token = 0;
  const int code = changeToken(token);
  if (code == kSettingDbOk) changed = token != markedToken_;
  return code;
}

int SettingsStore::loadAll(StoreRowSink& sink, StoreLoad& load) {
  load = StoreLoad{};
  std::list<SimGroup> groups;
  int code = beginRead();
  if (code != kSettingDbOk) return code;
  code = selectAll(groups);
  endRead();
  if (code != kSettingDbOk) return code;
  for (const SimGroup& group : groups) {
    const std::int64_t id = std::strtoll(group.groupId.c_str(), nullptr, 10);
    if (!sink.group(id, group.groupPath)) return kSettingDbTooLarge;
    std::int64_t entry = 0;
    for (const SimPara& para : group.params) {
      if (!sink.entry(id, ++entry, para.name, para.value)) return kSettingDbTooLarge;
    }
  }
  return kSettingDbOk;
}

int SettingsStore::loadChangesSince(std::uint64_t, std::uint64_t, StoreRowSink& sink,
                                    StoreLoad& load) {
  return loadAll(sink, load);
}

std::string configuredSettingsLocation() {
  const char* location = std::getenv(kSettingsDbVariable);
  return location != nullptr ? std::string(location) : std::string();
}

const char* settingsSchemaSql() { return kSchemaSql; }

}  // namespace oxilsettingsdb
