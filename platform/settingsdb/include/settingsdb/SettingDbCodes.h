#ifndef OXIL_SETTINGSDB_SETTINGDBCODES_H_
#define OXIL_SETTINGSDB_SETTINGDBCODES_H_

namespace oxilsettingsdb {

// Results of SettingDBInterApi::initialize() and GetInfoByCritia(), and of
// the store seam underneath. 0 is success; each failure has its own code.
enum SettingDbCode : int {
  kSettingDbOk = 0,
  kSettingDbNotConfigured = 1,    // OXIL_SETTINGS_DB is unset or empty
  kSettingDbCannotOpen = 2,       // the store named there cannot be opened for reading
  kSettingDbNotSettingsDb = 3,    // it opened, but lacks the settings tables (or is no database)
  kSettingDbUnknownDatabase = 4,  // the constructor's number names no database (only 1 does)
  kSettingDbNotInitialized = 5,   // a query before a successful initialize()
  kSettingDbRefused = 6,          // criteria that are not one read of the two settings tables
  kSettingDbQueryFailed = 7,      // the store failed while reading (busy past the wait, I/O error)
  kSettingDbTooLarge = 8,         // the store holds more than a reader may load
};

// The words with which every backend's reason for kSettingDbNotSettingsDb
// begins or goes on when the store is a settings store of a newer release
// (its change log is of a later schema than this release reads): tools give
// other advice then than to make a store.
inline constexpr char kNewerReleaseReason[] = "made by a newer release";

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SETTINGDBCODES_H_
