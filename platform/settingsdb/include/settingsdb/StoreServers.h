#ifndef OXIL_SETTINGSDB_STORESERVERS_H_
#define OXIL_SETTINGSDB_STORESERVERS_H_

// For the tools: each server that a PostgreSQL location names, asked alone
// what it is (primary or hot standby) and which history it serves, as the
// reader asks it (see StoreHistory).

#include <cstddef>
#include <string>
#include <vector>

#include "settingsdb/SettingsStore.h"
#include "settingsdb/export.h"

namespace oxilsettingsdb {

struct StoreServer {
  std::string host;       // as the location (or PGHOST) names it; "" for libpq's default
  std::string port;       // likewise; libpq's default when none is named
  bool answered = false;  // a session was set up with it
  // Why it did not answer, or why its history is unknown although it did
  // (a role that may not ask); one line, without a password.
  std::string error;
  bool standby = false;  // a hot standby; known only when it answered
  StoreHistory history;  // unknown ({0, 0}) unless it answered and said
};

// How many hosts `location` names (as probeStoreServers() counts them),
// without connecting; 0 when it cannot tell (see there).
OXIL_SETTINGSDB_API std::size_t storeServerCount(const std::string& location);

// Connects to each host that `location` names, each alone: the location's
// own options (its connect_timeout, or else OXIL_SETTINGS_PG_TIMEOUT, for
// the one host), read-only, with target_session_attrs=any so that no server
// is refused for its role; runs the history statement and disconnects.
// Returns one entry per host, in the location's order. Up to eight hosts
// are asked at once, so a silent host costs at most its connect bound (and
// a server that answers the connect but not the statement, one statement
// bound), and a location of more than eight hosts that much per eight.
// Hosts that only a service file names count as the one host the location
// names. Resolving a host name waits as the system resolver does. Sends
// nothing but the connect and the statement; writes nothing.
// Empty, with the reason in `error` (without a password), when `location`
// is no PostgreSQL connection string libpq can read, or its lists of hosts,
// addresses and ports do not match. Thread-safe; blocks the caller.
OXIL_SETTINGSDB_API std::vector<StoreServer> probeStoreServers(const std::string& location,
                                                               std::string& error);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_STORESERVERS_H_
