#ifndef OXIL_SETTINGSDB_TOOLS_SETTINGSCOMMANDS_H_
#define OXIL_SETTINGSDB_TOOLS_SETTINGSCOMMANDS_H_

// The commands of oxil-settings, apart from the command line. Each returns
// the program's exit status and writes a one-line reason to `err` on failure.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace oxilsettings {

enum ToolExit : int { kToolOk = 0, kToolFailed = 1, kToolUsage = 2 };

// Creates the store file if needed and the settings tables in it. An SQLite
// file that holds other tables is refused (naming them) unless `force`, and
// so is a new file whose name reads like a mistyped connection string
// (connectionStringLook() in StoreLocation.h).
int initCommand(const std::string& db, bool force, std::ostream& err);

// The most an import reads: well above any real tree (the benchmark tree of
// 300,000 groups is 19 MB) and four times the longest text a store takes,
// yet far below a server's memory, which the input, its parsed groups and
// the write hold at once.
inline constexpr std::size_t kImportInputLimit = std::size_t{256} << 20;

// Loads `file` ("-" for `in`) into the store in one transaction. Each group of
// the file replaces the store's group of that path (which keeps its place);
// other groups stay. A bad line changes nothing, and neither does an input
// past kImportInputLimit (refused as soon as it has more, so an endless
// input stops at once) or a text past the store's own limit.
int importCommand(const std::string& db, const std::string& file, std::istream& in,
                  std::ostream& err);

// Writes the whole store in the settings file format.
int exportCommand(const std::string& db, std::ostream& out, std::ostream& err);

// Replaces the value of the group's last entry of that name, or appends one;
// a missing group is created, with a note on `err`. A missing group whose
// path is near an existing one (nearGroups(): a slash, case, blanks at
// either end, one typing error) is refused, naming that one, unless `force`.
int setCommand(const std::string& db, const std::string& group, const std::string& name,
               const std::string& value, bool force, std::ostream& err);

// Without `name`: the group in the settings file format. With it: each value
// of that name as it is, one per line, in store order (the last is the one
// that counts for the listing). A missing group names similar paths.
int getCommand(const std::string& db, const std::string& group,
               const std::optional<std::string>& name, std::ostream& out, std::ostream& err);

// Replaces the content of the SQLite store `db` with that of the settings
// store `backup`, safely while hosts have it open (settingsdb/StoreRestore.h),
// and then renews the store's change log epoch so that every host reloads in
// full. A backup that cannot be used is named as the backup; a copy done
// without its renewal says so and that `renew` finishes it. PostgreSQL
// stores are refused with what to use instead.
int restoreCommand(const std::string& db, const std::string& backup, std::ostream& err);

// Renews the store's change log epoch: every host loads the whole store at
// its next lookup, as after a restore by other means. A store without the
// log fails, saying that it has no epoch to renew.
int renewCommand(const std::string& db, std::ostream& err);

}  // namespace oxilsettings

#endif  // OXIL_SETTINGSDB_TOOLS_SETTINGSCOMMANDS_H_
