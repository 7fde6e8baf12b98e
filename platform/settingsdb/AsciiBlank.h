#ifndef OXIL_SETTINGSDB_ASCIIBLANK_H_
#define OXIL_SETTINGSDB_ASCIIBLANK_H_

namespace oxilsettingsdb {

// A blank between words of SQL criteria and of libpq's key=value strings
// alike: what isspace() takes in the "C" locale, whatever the process's
// locale is. '\0' is not one.
inline bool isAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_ASCIIBLANK_H_
