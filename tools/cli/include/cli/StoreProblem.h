#ifndef YOLCONFIG_TOOLS_CLI_STOREPROBLEM_H_
#define YOLCONFIG_TOOLS_CLI_STOREPROBLEM_H_

// Why a settings store cannot be used, as one line that names the cause and
// what to do, worded by a table per tool.

#include <climits>
#include <cstddef>
#include <string>

namespace toolcli {

// Which stores a row speaks of.
enum class StoreKind { kAny, kFile, kPostgres };

// Matches every settings library code.
inline constexpr int kAnyCode = INT_MIN;

struct StoreProblemRow {
  int code;        // a settings library code (settingsdb/SettingDbCodes.h), or kAnyCode
  StoreKind kind;  //
  // Only for a PostgreSQL location that is no valid connection string, or
  // (in a kFile row) a file path that reads like a mistyped one.
  bool malformedOnly;
  const char* summary;  // what the code alone says: the reason adds only what goes beyond it
  // The line, with "{store}" for the location as messages show it (no
  // password, control characters escaped), "{detail}" for the code and
  // reason as the wording's DetailForm puts them, and "{malformed}" for
  // what is wrong with the connection string (for a file, why it reads
  // like one).
  const char* text;
};

enum class DetailForm {
  kWithCode,    // " (settings library code N; REASON)", "; REASON" left out when empty
  kReasonOnly,  // " (REASON)", or nothing when the reason is empty
};

struct StoreProblemWording {
  const StoreProblemRow* rows;  // the first that matches is used; the last should match all
  std::size_t count;
  DetailForm detail;
};

// yolctl's wording: it names the store as OXIL_SETTINGS_DB=LOCATION.
extern const StoreProblemWording kYolctlStoreWording;
// oxil-settings' wording: the store is named by the location alone.
extern const StoreProblemWording kOxilSettingsStoreWording;

// The line for `code` (and the library's `reason`, may be empty) on the
// store at `location`; "settings library code N" when no row matches.
std::string storeProblem(const std::string& location, int code, const std::string& reason,
                         const StoreProblemWording& wording);

// What a command waits for on the store at `location`, which the line calls
// `shown` (already without a password): "waiting for the settings store
// SHOWN" and the wait's bounds for its backend, ending in "...".
std::string storeWaitText(const std::string& shown, const std::string& location);

}  // namespace toolcli

#endif  // YOLCONFIG_TOOLS_CLI_STOREPROBLEM_H_
