#ifndef OXIL_SETTINGSDB_PGHISTORY_H_
#define OXIL_SETTINGSDB_PGHISTORY_H_

// The newest history (StoreHistory's timeline) of each PostgreSQL cluster
// that this process has loaded settings from, shared by all its
// connections: a primary of an older timeline of that cluster (the old
// primary back after a promotion, with commits that the promoted server
// never had) is not taken for the store.
// Thread-safe and lock-free; the record never shrinks and is never
// destroyed. It holds kClusters clusters; a process that reads more forgets
// nothing it holds and records no more (no rule for those).

#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>

#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb::pg {

inline constexpr int kClusters = 16;

// Records that a load read `history`.
void noteHistory(const StoreHistory& history) noexcept;
// The newest timeline recorded of `cluster` (0: none).
std::uint32_t newestTimeline(std::uint64_t cluster) noexcept;

// A server's history as two columns of a select from pg_control_system()
// named s: the cluster, then the timeline (a primary's current WAL file's;
// a standby's last restart point's).
#define OXIL_PG_HISTORY_COLUMNS                                     \
  "s.system_identifier::text, CASE WHEN pg_is_in_recovery() "       \
  "THEN (SELECT timeline_id FROM pg_control_checkpoint())::bigint " \
  "ELSE ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint END"

// The statement that tells a server's history (its first two columns) and
// whether it is a standby.
inline constexpr char kHistorySql[] =
    "SELECT " OXIL_PG_HISTORY_COLUMNS ", pg_is_in_recovery() FROM pg_control_system() s";

// The history in columns `first` and `first` + 1 of a result's first row.
inline StoreHistory historyIn(const PGresult* result, int first) {
  StoreHistory history;
  history.cluster = std::strtoull(PQgetvalue(result, 0, first), nullptr, 10);
  history.timeline =
      static_cast<std::uint32_t>(std::strtoul(PQgetvalue(result, 0, first + 1), nullptr, 10));
  return history;
}

}  // namespace oxilsettingsdb::pg

#endif  // OXIL_SETTINGSDB_PGHISTORY_H_
