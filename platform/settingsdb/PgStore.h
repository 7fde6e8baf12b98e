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
// A reader on a standby that its location names after another host (the
// primary, as a failover lists it) goes back to the first host it reaches
// of the list once the standby receives the primary's log again: at a
// random point within this of noticing it, so that a fleet spreads its
// reconnects. The standby's connection serves until the new one is ready
// and found a primary; one that is not (the primary unreachable from here)
// is dropped and tried again after twice this.
inline constexpr int kPrimaryReturnSpreadMilliseconds = 10000;

// The change log's version that this release makes (schema-postgresql.sql's
// tbl_setting_schema) and the newest it reads: a store without that table
// is of version 1, and one of a later version is refused (not a settings
// store, "made by a newer release"), since nothing tells what its log means.
// Frozen: the value, relied on by stored databases; raise it with the schema.
inline constexpr int kPgChangeLogVersion = 2;

// The change query that loadChangesSince() prepares (here for tests that
// look at the server's plan of it). $1 the epoch (0: none) and $2 the
// version the reader holds. The header alone, with the reason, when the log
// cannot account for the changes since (the whole tree then follows as a
// load of its own, bounded by its progress, while this query stays under
// the plain statement bound and costs a commit one statement); otherwise
// the groups logged after $2, each looked up by its index (a nested loop per changed group, which
// the OFFSET keeps the planner from turning into a scan). The first NULL
// row after $2 is the horizon when it is the log's oldest (pruning leaves
// it there), and asks for the whole tree anyway.
// Every scan of the log is one the planner takes by its index with or
// without statistics, since a store loaded in bulk (COPY, import) may have
// none yet, and an analysed one knows NULL rows to be rare: the first NULL
// row and the changed groups, each within the two bounds $2 and the
// store's version (a bounded range, which the planner takes for a small
// part of the log either way; with $2 alone, an analysed log was read
// whole for the NULL row, at every commit), and the oldest row (min(),
// asked only when there is such a NULL row).
// $2 is read through a sub-select, which hides its value from the planner:
// a custom plan then costs what the generic one does, so the server plans
// the query once per session instead of at every commit (planning it was
// four fifths of its cost), and no plan depends on where $2 falls.
inline constexpr char kPgChangeQuery[] =
    "WITH v AS MATERIALIZED (SELECT version, epoch FROM ONLY tbl_setting_version WHERE id = 1), "
    "n AS MATERIALIZED (SELECT version FROM ONLY tbl_setting_change WHERE group_id IS NULL "
    "AND version > (SELECT $2::bigint) AND version <= (SELECT version FROM v) "
    "ORDER BY version LIMIT 1), "
    "f AS MATERIALIZED (SELECT CASE WHEN (SELECT epoch FROM v) IS NULL THEN 'no log' "
    "WHEN $1::bigint = 0 THEN 'created' "
    "WHEN (SELECT epoch FROM v) <> $1::bigint THEN 'epoch' "
    "WHEN (SELECT $2::bigint) > (SELECT version FROM v) THEN 'ahead' "
    "WHEN NOT EXISTS (SELECT 1 FROM n) THEN 'none' "
    "WHEN (SELECT version FROM n) = (SELECT min(version) FROM ONLY tbl_setting_change) "
    "THEN 'horizon' ELSE 'truncated' END AS reason), "
    "c AS MATERIALIZED (SELECT DISTINCT group_id FROM ONLY tbl_setting_change "
    "WHERE version > (SELECT $2::bigint) AND version <= (SELECT version FROM v) "
    "AND group_id IS NOT NULL AND (SELECT reason FROM f) = 'none') "
    "SELECT 0, version::bigint, epoch::bigint, (SELECT reason FROM f), NULL::text FROM v "
    "UNION ALL SELECT 3, group_id, NULL, NULL, NULL FROM c "
    "UNION ALL SELECT 1, g.id::bigint, NULL, g.name::text, NULL FROM c CROSS JOIN LATERAL "
    "(SELECT id, name FROM ONLY tbl_setting_group WHERE id = c.group_id OFFSET 0) g "
    "UNION ALL SELECT 2, p.id::bigint, p.group_id::bigint, p.name::text, p.value::text "
    "FROM c CROSS JOIN LATERAL (SELECT id, group_id, name, value FROM ONLY tbl_setting_para "
    "WHERE group_id = c.group_id OFFSET 0) p";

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
// - Each load gives one snapshot, streamed row by row (the client holds one
//   row at a time), rows in any order, and says why it was
//   whole (load.reason): loadAll() kAsked; a change query kNoLog, kCreated
//   (the reader holds no epoch), kOtherEpoch, kAheadOfStore,
//   kBehindHorizon, or kTruncated (a NULL row since: a TRUNCATE, an
//   `oxil-settings init` that repaired or upgraded the log, or a log trigger
//   found off or made anew). A store without the log (or whose log this role
//   may not read, or whose log's version it may not read) loads in full,
//   load.logged false.
// - Reads name their tables with ONLY: the rows of a table that inherits
//   from a settings table are not the store's (no trigger logs them), for
//   the loads and the listing alike.
// - A log trigger turned off (ALTER TABLE ... DISABLE TRIGGER) lets writes
//   pass unlogged and without a notice. The log notices it at the next
//   logged statement, or at `oxil-settings init`, and logs "anything may
//   have changed" then (version 2; see schema-postgresql.sql): a host sees
//   such a write at that point, not before.
//
// The cheap change check (SettingsStore::changedSinceMark), by
// changeCheck():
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
// fails the call (kSettingDbQueryFailed) and leaves its statement in flight
// (connecting() is true meanwhile); the next call reads and drops what is
// left of it first, but for a load: the next load that asks the same goes
// on with it and gets all its rows (up to 65,536 rows kept; a larger one is
// sent anew), and the check after it asks the version row, since notices
// drained since may be of later commits.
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
