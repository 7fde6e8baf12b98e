#ifndef YOLCONFIG_TESTS_FAKES_FAKESETTINGDB_H_
#define YOLCONFIG_TESTS_FAKES_FAKESETTINGDB_H_

// A link-time fake of OxilSetting::SettingDBInterApi: link it instead of the
// real library, script its results here, and read back what it was asked.

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "settingsdb/SimGroup.h"

namespace fakes {

struct SettingDbScript {
  int initializeCode = 0;
  // Answers by call order: the first GetInfoByCritia gets [0], and so on;
  // calls beyond the scripted ones fail with 99.
  struct Answer {
    int code = 0;
    std::list<SimGroup> groups;
  };
  std::vector<Answer> answers;
  // Hand the scripted groups over by splicing instead of copying, so that a
  // benchmark times the caller's work alone (each answer can be used once).
  bool spliceAnswers = false;
  // Runs inside each GetInfoByCritia before it answers (to throw, say).
  std::function<void()> onQuery;

  // What happened, in order: "ctor 1", "initialize", "query <criteria>", "dtor".
  std::vector<std::string> calls;
  // Whether each query's group list was empty when handed in.
  std::vector<bool> queryListWasEmpty;
  int liveObjects = 0;
};

SettingDbScript& settingDb();
void resetSettingDb();

}  // namespace fakes

#endif  // YOLCONFIG_TESTS_FAKES_FAKESETTINGDB_H_
