#ifndef OXIL_SETTINGSDB_SETTINGDBINTERAPI_H_
#define OXIL_SETTINGSDB_SETTINGDBINTERAPI_H_

#include <list>
#include <string>

#include "settingsdb/SimGroup.h"
#include "settingsdb/export.h"

// Frozen: the namespace's name, relied on by the platform's callers: it is
// mangled into every exported symbol declared in it.
namespace OxilSetting {

// A query object on the platform's settings database.
//
// Contract:
// - Construct with a database number, then initialize(); only a 0 from
//   initialize() makes the object usable. Non-zero results are failure codes
//   of the library (the README's Settings section lists them).
// - GetInfoByCritia() appends to `groups` one SimGroup per settings group
//   whose rows of tbl_setting_group joined with tbl_setting_para satisfy
//   `criteria` (an SQL condition over those two tables), with the entries that
//   satisfy it, and returns 0; or returns non-zero and appends nothing.
// - One object reads one consistent state of the store for its whole life.
// - Threads: an object is used by one thread at a time; distinct objects may
//   be used on distinct threads at once.
// - Exceptions: only std::bad_alloc leaves a member.
// Frozen: the name, relied on by the platform's callers.
class OXIL_SETTINGSDB_API SettingDBInterApi {
 public:
  // Frozen: the name, relied on by the platform's callers.
  explicit SettingDBInterApi(int database);
  ~SettingDBInterApi();
  SettingDBInterApi(const SettingDBInterApi&) = delete;
  SettingDBInterApi& operator=(const SettingDBInterApi&) = delete;

  // Frozen: the name, relied on by the platform's callers.
  int initialize();
  // Frozen: the name, relied on by the platform's callers, "Critia" and all.
  int GetInfoByCritia(const std::string& criteria, std::list<SimGroup>& groups);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace OxilSetting

#endif  // OXIL_SETTINGSDB_SETTINGDBINTERAPI_H_
