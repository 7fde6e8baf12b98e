#ifndef OXIL_SETTINGSDB_PGCONNINFO_H_
#define OXIL_SETTINGSDB_PGCONNINFO_H_

// Pieces of libpq connection strings, as the connection and the server
// probe take them apart and put them together again.

#include <string>
#include <vector>

namespace oxilsettingsdb::pg {

// The entries of a comma-separated list (host, hostaddr, port), empty ones
// kept in their place.
inline std::vector<std::string> listEntries(const std::string& list) {
  std::vector<std::string> out;
  std::string rest = list;
  for (std::size_t comma; (comma = rest.find(',')) != std::string::npos;) {
    out.push_back(rest.substr(0, comma));
    rest.erase(0, comma + 1);
  }
  out.push_back(rest);
  return out;
}

// `value` as a connection string's value: quoted, its quotes and
// backslashes escaped.
inline std::string conninfoQuoted(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace oxilsettingsdb::pg

#endif  // OXIL_SETTINGSDB_PGCONNINFO_H_
