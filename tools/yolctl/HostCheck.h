#ifndef YOLCTL_HOSTCHECK_H_
#define YOLCTL_HOSTCHECK_H_

// yolctl check: whether this host's settings name a settings store that
// opens and a bus peer that takes connections.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settingsdb/SettingsStore.h"
#include "settingsdb/StoreLocation.h"
#include "settingsdb/StoreServers.h"
#include "settingsdb/StoreTuning.h"

namespace yolctl {

// How often the settings cache asks a hot standby's version row, as the
// PostgreSQL backend does it (yolctl's tests check that the two agree).
inline constexpr int kStandbyPollMilliseconds = 100;

struct StoreCheck {
  bool set = false;
  std::string location;  // without a password
  oxilsettingsdb::StoreBackend backend = oxilsettingsdb::StoreBackend::kSqlite;
  bool opens = false;
  bool schema = false;
  std::string reason;  // why it is no settings store, when it opens but is none
  std::optional<std::size_t> groups, services, agents;
  std::optional<oxilsettingsdb::ChangeCheck> changeCheck;  // SettingsStore::changeCheck()
  bool fastChangeCheck = false;
  std::string server;      // PostgreSQL: "primary", "standby", or "" when it cannot tell
  bool changeLog = false;  // SettingsStore::hasChangeLog()
  // With a change log: the state it names, and what a host holding an
  // older state would load at its next reload (FullLoadReason::kNone: only
  // what changed). Asked of the store, as a host's reload asks it.
  std::uint64_t logEpoch = 0, logVersion = 0;
  std::optional<oxilsettingsdb::FullLoadReason> oneBehind;   // at logVersion - 1
  std::optional<oxilsettingsdb::FullLoadReason> fromFirst;   // at version 1 of the epoch
  std::optional<oxilsettingsdb::FullLoadReason> otherEpoch;  // of another epoch
  // PostgreSQL, a location of more than one host: each server asked alone
  // (oxilsettingsdb::probeStoreServers()), its texts escaped for showing.
  std::vector<oxilsettingsdb::StoreServer> servers;
};

struct BusCheck {
  bool set = false;
  std::string endpoint;
  bool parses = false;
  std::vector<std::string> addresses;  // "HOST:PORT", in the order calls try them
  std::string objectKey;
  std::string connected;  // the address that took a TCP connection, "" if none
  // What a GIOP LocateRequest for the key found, once a connection opened:
  // "here", "unknown", "forwarded", "no answer", "bad answer" or
  // "unreachable"; "" when not asked. `locatedAt` is the peer that answered.
  std::string object;
  std::string locatedAt;
};

struct HostCheck {
  StoreCheck store;
  BusCheck bus;
  std::string problem;             // the first one found, "" when all is well
  std::vector<std::string> notes;  // worth knowing, but no problem
};

// The two halves of checkHost(), for a caller that says which one it waits
// for: each adds to `check` (its problem only when none was found before).
// checkStore() also notes the tuning variables that the libraries cannot
// read (describeTuning()).
void checkStore(const char* store, HostCheck& check);
void checkBus(const char* endpoint, std::chrono::milliseconds connectTimeout, HostCheck& check);

// Checks OXIL_SETTINGS_DB (`store`, null when unset) and YOL_BUS_ENDPOINT
// (`endpoint`). Opens the store read-only and a TCP connection to the bus
// peer, each connection attempt bounded by `connectTimeout`, then asks the
// peer with a LocateRequest (bounded by the same) whether it serves the
// endpoint's object key; sends no message.
HostCheck checkHost(const char* store, const char* endpoint,
                    std::chrono::milliseconds connectTimeout);

// What the change check `s.changeCheck` of a store of `s.backend` means:
// sets `s.fastChangeCheck` and `s.server`, and adds what a user should know
// to `notes`. `freshness` is OXIL_SETTINGS_FRESHNESS as the library reads it.
void describeChangeCheck(StoreCheck& s, oxilsettingsdb::Freshness freshness,
                         std::vector<std::string>& notes);

// What the servers of one location (as StoreCheck::servers has them, in
// the location's order) mean together, as notes: a primary of an older
// history than another server of its cluster (the old primary back after a
// promotion), a standby that reports an older one, two primaries of one
// history (split brain), servers of different clusters. Servers that did
// not answer, or did not say their history, are left out.
void describeServers(const std::vector<oxilsettingsdb::StoreServer>& servers,
                     std::vector<std::string>& notes);

// A note for each tuning variable whose value the libraries cannot read
// (each null when unset), saying what they use instead: the PostgreSQL
// timeout, the stale-if-error bound, the freshness mode.
void describeTuning(const char* pgTimeout, const char* staleIfError, const char* freshness,
                    std::vector<std::string>& notes);

// "SQLite file" or "PostgreSQL", as check shows the backend.
const char* backendLabel(oxilsettingsdb::StoreBackend backend);

std::string checkText(const HostCheck& check);
std::string checkJson(const HostCheck& check);

}  // namespace yolctl

#endif  // YOLCTL_HOSTCHECK_H_
