#include "FakeSettingDb.h"

#include "settingsdb/SettingDBInterApi.h"

namespace fakes {

SettingDbScript& settingDb() {
  static SettingDbScript script;
  return script;
}

void resetSettingDb() { settingDb() = SettingDbScript{}; }

}  // namespace fakes

namespace OxilSetting {

struct SettingDBInterApi::Impl {
  std::size_t queries = 0;
};

SettingDBInterApi::SettingDBInterApi(int database) : impl_(new Impl) {
  fakes::settingDb().calls.push_back("ctor " + std::to_string(database));
  ++fakes::settingDb().liveObjects;
}

SettingDBInterApi::~SettingDBInterApi() {
  fakes::settingDb().calls.push_back("dtor");
  --fakes::settingDb().liveObjects;
  delete impl_;
}

int SettingDBInterApi::initialize() {
  fakes::settingDb().calls.push_back("initialize");
  return fakes::settingDb().initializeCode;
}

int SettingDBInterApi::GetInfoByCritia(const std::string& criteria, std::list<SimGroup>& groups) {
  fakes::SettingDbScript& script = fakes::settingDb();
  script.calls.push_back("query " + criteria);
  script.queryListWasEmpty.push_back(groups.empty());
  if (script.onQuery) script.onQuery();
  const std::size_t n = impl_->queries++;
  if (n >= script.answers.size()) return 99;
  fakes::SettingDbScript::Answer& answer = script.answers[n];
  if (answer.code != 0) return answer.code;
  if (script.spliceAnswers) {
    groups.splice(groups.end(), answer.groups);
  } else {
    groups.insert(groups.end(), answer.groups.begin(), answer.groups.end());
  }
  return 0;
}

}  // namespace OxilSetting
