#ifndef OXIL_SETTINGSDB_TOOLS_SETTINGSFILE_H_
#define OXIL_SETTINGSDB_TOOLS_SETTINGSFILE_H_

// The settings file: the store as text, for people to write and read.
//
//   # a comment (';' too), only on a line of its own
//   [/oxil/sac/services/alarm/]
//   svctype = alarmsvc
//   svcagent = ag1
//   svctype = later        <- repeated names are kept, in order
//
// - A line "[PATH]" starts a group; everything up to the line's last ']' is
//   the path, so ']' inside a path needs nothing special. A group may have no
//   entries. A path may be given once per file.
// - "name = value" adds an entry to the current group; the name ends at the
//   first '=', so a value may hold '=' as it is.
// - Bare paths, names and values lose their leading and trailing blanks (space,
//   tab) and are otherwise taken byte for byte, backslashes included. Text that
//   would not survive that is written in double quotes, with the escapes \",
//   \\, \n, \r, \t and \xHH: empty text, leading or trailing blanks, a leading '"',
//   control characters, and in names a '=' or a leading '[', '#' or ';'.
// - Lines may end in "\r\n". '#' after other text is part of it. A UTF-8
//   byte order mark at the start is skipped (formatSettingsFile writes none).
//
// formatSettingsFile() writes that form; parseSettingsFile() of its output
// gives back the same groups, and formatting those gives the same bytes.

#include <cstddef>
#include <list>
#include <string>

#include "settingsdb/SimGroup.h"

namespace oxilsettings {

struct SettingsFileError {
  std::size_t line = 0;  // 1-based
  std::string message;
};

// Parses `text` into `groups` (file order, groupId left empty). On an error
// returns false, leaves `groups` empty and says where and why.
bool parseSettingsFile(const std::string& text, std::list<SimGroup>& groups,
                       SettingsFileError& error);

// One group: its header line, then one line per entry.
std::string formatSettingsGroup(const SimGroup& group);

// All groups, a blank line between two groups.
std::string formatSettingsFile(const std::list<SimGroup>& groups);

}  // namespace oxilsettings

#endif  // OXIL_SETTINGSDB_TOOLS_SETTINGSFILE_H_
