#ifndef OXIL_SETTINGSDB_PGCHANGECHECK_H_
#define OXIL_SETTINGSDB_PGCHANGECHECK_H_

// Where a PostgreSQL store's cheap change check stands (see PgStore.h for
// what each check promises).

namespace oxilsettingsdb::pg {

// Where the check stands since markState(). One value, so that no pair of
// flags can disagree about it.
enum class MarkState {
  // No mark, or a load or check failed since: every check says "changed".
  kUnmarked,
  // markState() drained the notices; the load (or read) to come gives the
  // mark its version, or the next check asks it.
  kPending,
  // The mark's version is known: notices up to it are no change.
  kMarked,
  // Marked, but a check failed or was left unanswered: notices are not
  // trusted until a check has asked the version row.
  kDoubted,
};

}  // namespace oxilsettingsdb::pg

#endif  // OXIL_SETTINGSDB_PGCHANGECHECK_H_
