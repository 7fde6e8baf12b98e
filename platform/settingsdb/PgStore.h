#ifndef OXIL_SETTINGSDB_PGSTORE_H_
#define OXIL_SETTINGSDB_PGSTORE_H_

#include <memory>
#include <string>

#include "settingsdb/SettingsStore.h"
#include "settingsdb/StoreTuning.h"

namespace oxilsettingsdb {

// The channel on which the store's version trigger sends a notice with
// every committed change (schema-postgresql.sql).
// Frozen: the value, relied on by stored databases (their triggers); the C++
// name is ours.
inline constexpr char kPgChangeChannel[] = "tbl_setting_changed";

// kFreshnessVariable, "strict" or not: see settingsdb/StoreTuning.h.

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
// The change log (schema-postgresql.sql, added by oxil-settings init):
// - version: tbl_setting_version.version, bumped by every statement that
//   changes either settings table, in commit order (a state that shows
//   version V holds every change logged up to V). epoch: random, non-zero,
//   new at the log's creation and at renewChangeLogEpoch(); versions of two
//   epochs are unrelated.
// - horizon: the log keeps at least the last 10000 versions (pruned every
//   1000); loadChangesSince() from a version older than that, from another
//   epoch, from a version ahead of the store, or across a TRUNCATE gives the
//   whole tree (load.full).
// - Each load is one statement (one snapshot), streamed row by row (the
//   client holds one row at a time), rows in any order. A store without the log (or whose log this
//   role may not read) loads in full, load.logged false.
//
// The cheap change check (SettingsStore::changedSinceMark), by
// changeCheckKind():
// - "change notices": the store LISTENs on kPgChangeChannel; a check is one
//   non-blocking receive. A notice's payload is the version its commit
//   made: notices up to the marked version are no change, one above it is
//   (neither asks the server); a notice without a version (a trigger made
//   before the log) or a check that failed before asks the version row. A
//   connection found broken fails the check, so that the caller reconnects
//   and reloads: no change is lost across a reconnect. A commit is seen
//   once its notice has arrived (eventual, not strict).
// - markState() sends nothing: it drains the notices, and the load that
//   follows gives the mark its version (beginRead() or a select asks it
//   first instead). A check with no read since markState() asks the version
//   and says "changed" once. So a commit costs a host one statement: its
//   notice, then one change query.
// - "version query": one round trip per check (OXIL_SETTINGS_FRESHNESS=
//   strict, or a store whose trigger sends no notices: run oxil-settings
//   init on it to add them).
// - "version poll": on a hot standby, see kStandbyPollMilliseconds. Once the
//   standby is promoted, the check turns to "change notices" (or "version
//   query") on the same connection.
// - "none": no version row.
// setPatience(kBrief): a wait for the server past kBriefStoreWaitMilliseconds
// fails the call (kSettingDbQueryFailed) and leaves its statement in flight;
// the next call reads and drops what is left of it first.
// Opened with kBounded patience, it connects (libpq's connect_timeout per
// host) and checks before it returns. With kBrief, it only begins the
// connect (failing at once only where that fails at once) and returns a
// store that connecting(): each later call first goes on with the connect
// and then the checks, under the store's patience, each check's statement
// read on where the last call left it, and fails with kSettingDbQueryFailed
// while they are not done. Past the connect's deadline (see
// PgConnection.h), or on a failure, connecting() turns false and every call
// fails as the open would have (kSettingDbCannotOpen for the connect).
// On failure returns the code, leaves `out` empty and puts the reason into
// `error`, without a password.
int openPgStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                std::string& error, StorePatience patience = StorePatience::kBounded);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_PGSTORE_H_
