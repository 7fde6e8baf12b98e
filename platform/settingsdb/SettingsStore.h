#ifndef OXIL_SETTINGSDB_SETTINGSSTORE_H_
#define OXIL_SETTINGSDB_SETTINGSSTORE_H_

// The seam between the settings libraries and the database that holds the
// tree. Both the settings database access library and the settings cache
// read through it; each backend (SQLite now) implements SettingsStore.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "settingsdb/SimGroup.h"
#include "settingsdb/export.h"

namespace OxilSetting {

// The environment variable that names the store.
inline constexpr char kSettingsDbVariable[] = "OXIL_SETTINGS_DB";

// One connection to a settings store.
//
// Results are SettingDbCode values (SettingDbCodes.h). Reads append to `out`
// only on success, groups in ascending id and each group's entries in
// ascending id, with the group's id in decimal as SimGroup::groupId.
// Threads: one connection is used by one thread at a time.
class OXIL_SETTINGSDB_API SettingsStore {
 public:
  virtual ~SettingsStore();

  // Starts the read transaction that every later read sees, so that several
  // reads give one consistent state; endRead() ends it. Nested calls are an
  // error of the caller.
  virtual int beginRead() = 0;
  virtual void endRead() = 0;

  // Rows of tbl_setting_group joined with tbl_setting_para that satisfy an
  // SQL condition from outside. Confined: one read-only statement over the
  // two settings tables and nothing else, LIKE case-sensitive; anything
  // else is refused with kSettingDbRefused.
  virtual int selectWhere(const std::string& condition, std::list<SimGroup>& out) = 0;

  // Every group with every entry (groups without entries included).
  virtual int selectAll(std::list<SimGroup>& out) = 0;

  // The group whose path is exactly `path`, with all its entries; none when
  // there is no such group. The path is bound as a value, never parsed.
  virtual int selectGroup(const std::string& path, std::list<SimGroup>& out) = 0;

  // A number that changes whenever another connection commits a change to the
  // store; cheap enough to ask before every cached answer.
  virtual int changeToken(std::uint64_t& token) = 0;

  // Whether the location this connection was opened from now names another
  // store or none (its file was replaced or deleted). Such a connection goes
  // on reading what nobody writes any more, and changeToken() cannot tell:
  // it must be reopened. Backends whose store cannot be swapped under an open
  // connection keep this default.
  virtual bool locationReplaced() { return false; }
};

// Opens the store at `location` read-only and checks that it holds the two
// settings tables. On failure returns the code and leaves `out` empty.
OXIL_SETTINGSDB_API int openSettingsStore(const std::string& location,
                                          std::unique_ptr<SettingsStore>& out);

// The location configured for this process: OXIL_SETTINGS_DB, or empty.
OXIL_SETTINGSDB_API std::string configuredSettingsLocation();

// The schema of a settings store, as platform/settingsdb/schema.sql has it.
OXIL_SETTINGSDB_API const char* settingsSchemaSql();

}  // namespace OxilSetting

#endif  // OXIL_SETTINGSDB_SETTINGSSTORE_H_
