#ifndef OXIL_SETTINGSDB_PGSTORE_H_
#define OXIL_SETTINGSDB_PGSTORE_H_

#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"

namespace OxilSetting {

// The channel on which the store's version trigger sends a notice with
// every committed change (schema-postgresql.sql). Stored databases rely on
// this name: never change it.
// Fixed by the platform's callers; do not rename. (Stored in databases'
// triggers.)
inline constexpr char kPgChangeChannel[] = "tbl_setting_changed";

// "strict": every change check asks the version row (a round trip per
// lookup, and a change is seen by the next lookup after its commit).
// Otherwise the check reads the change notices that have arrived, without a
// round trip, and a change is seen once its notice has arrived. Read at open.
inline constexpr char kFreshnessVariable[] = "OXIL_SETTINGS_FRESHNESS";

// On a hot standby, which delivers no notices, the version row is asked at
// most this often while the standby receives the primary's log (and a
// change is seen within this plus the replay lag)...
inline constexpr int kStandbyPollMilliseconds = 100;
// ...and about this often (uniformly within 25% either way, so that many
// hosts spread out) while it does not: the primary is down, and nothing but
// a promotion can change the store.
inline constexpr int kStandbyOutagePollMilliseconds = 1000;

// Connects to a PostgreSQL settings store read-only and checks its tables.
// The two settings tables suffice for reading; without tbl_setting_version
// (a store made by other means) nothing tells a change, so the change checks
// always say "changed". Every transaction of the connection is read-only and
// every wait bounded in time (see PgConnection.h).
//
// The cheap change check (SettingsStore::changedSinceMark), by
// changeCheckKind():
// - "change notices": the store LISTENs on kPgChangeChannel; a check is one
//   non-blocking receive: no notice, unchanged; a notice (or a check that
//   failed before) asks the version row, and an unchanged version is
//   unchanged. A connection found broken fails the check, so that the
//   caller reconnects and reloads: no change is lost across a reconnect.
//   A commit is seen once its notice has arrived (eventual, not strict).
// - "version query": one round trip per check (OXIL_SETTINGS_FRESHNESS=
//   strict, or a store whose trigger sends no notices: run oxil-settings
//   init on it to add them).
// - "version poll": on a hot standby, see kStandbyPollMilliseconds.
// - "none": no version row.
// On failure returns the code, leaves `out` empty and puts the reason into
// `error`, without a password.
int openPgStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                std::string& error);

}  // namespace OxilSetting

#endif  // OXIL_SETTINGSDB_PGSTORE_H_
