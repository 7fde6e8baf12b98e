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

#include <cstdint>

#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb::pg {

inline constexpr int kClusters = 16;

// Records that a load read `history`.
void noteHistory(const StoreHistory& history) noexcept;
// The newest timeline recorded of `cluster` (0: none).
std::uint32_t newestTimeline(std::uint64_t cluster) noexcept;

// The statement that tells a server's history: the cluster, the timeline
// and whether it is a standby.
inline constexpr char kHistorySql[] =
    "SELECT s.system_identifier::text, CASE WHEN pg_is_in_recovery() "
    "THEN (SELECT timeline_id FROM pg_control_checkpoint())::bigint "
    "ELSE ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint END, "
    "pg_is_in_recovery() FROM pg_control_system() s";

}  // namespace oxilsettingsdb::pg

#endif  // OXIL_SETTINGSDB_PGHISTORY_H_
