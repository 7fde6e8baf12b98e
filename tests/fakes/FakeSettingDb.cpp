/*
 * Stands in for the settings database by recording what it is asked and answering from one script
 * shared by the whole process. A test resets the script, fills in the answers, runs the code under
 * test, and then reads the record back. The position in the answers belongs to each object, so a
 * second object starts again at the first answer.
 */
#include "FakeSettingDb.h"

#include <new>

#include "settingsdb/SettingDBInterApi.h"

namespace fakes {

SettingDbScript& settingDb() {
  static SettingDbScript script;
  return script;
}

// This also zeroes liveObjects, so call it only when no object is alive, or a later destructor
// takes the count to -1.
void resetSettingDb() { settingDb() = SettingDbScript{}; }

}  // namespace fakes

namespace OxilSetting {

struct SettingDBInterApi::Impl {
  std::size_t queries = 0;
};

// Records before it allocates, so that a failing allocation leaks nothing.
SettingDBInterApi::SettingDBInterApi(int database) : impl_(nullptr) {
  fakes::settingDb().calls.push_back("ctor " + std::to_string(database));
  impl_ = new Impl;
  ++fakes::settingDb().liveObjects;
}

SettingDBInterApi::~SettingDBInterApi() {
  --fakes::settingDb().liveObjects;
  delete impl_;
  // A destructor must not throw, even when recording runs out of memory.
  try {
    fakes::settingDb().calls.push_back("dtor");
  } catch (const std::bad_alloc&) {
    fakes::settingDb().calls.clear();
  }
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
  // With two answers scripted, the third query on one object has n = 2 and returns 99, leaving
  // groups untouched.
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
