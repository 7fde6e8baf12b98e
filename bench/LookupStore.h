#ifndef YOLCONFIG_BENCH_LOOKUPSTORE_H_
#define YOLCONFIG_BENCH_LOOKUPSTORE_H_

// The stores that the lookup benchmarks read: 10,000 services in SQLite (WAL
// or rollback journal) or PostgreSQL, made once per process and made the
// process's store (OXIL_SETTINGS_DB) on each use.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchStore.h"
#include "LookupBaseline.h"
#include "PgCluster.h"

namespace bench {

enum class StoreKind { kWal, kRollback, kPostgres };

inline testsupport::SettingsFixture& lookupStore(StoreKind kind) {
  // Destroyed at exit, which removes the stores.
  static std::map<StoreKind, std::unique_ptr<testsupport::SettingsFixture>> made;
  std::unique_ptr<testsupport::SettingsFixture>& fixture = made[kind];
  if (!fixture) {
    const testsupport::FixtureTree tree = fixtureOf(makeTree(kServices));
    if (kind == StoreKind::kPostgres) {
      fixture =
          std::make_unique<testsupport::SettingsFixture>(tree, testsupport::StoreKind::kPostgres);
      // No autovacuum run of its own may land in the counted span.
      fixture->exec(
          "ALTER TABLE tbl_setting_group SET (autovacuum_enabled = false); "
          "ALTER TABLE tbl_setting_para SET (autovacuum_enabled = false)");
    } else {
      fixture =
          std::make_unique<testsupport::SettingsFixture>(tree, testsupport::StoreKind::kSqlite);
      fixture->exec(kind == StoreKind::kWal ? "PRAGMA journal_mode=WAL"
                                            : "PRAGMA journal_mode=DELETE");
    }
  }
  fixture->activate();
  return *fixture;
}

// `count` lookups of `names` in turn; false when one fails.
inline bool lookupAll(const std::vector<std::string>& names, int count) {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  for (int i = 0; i < count; ++i) {
    if (get_svcinfo_new(names[i % names.size()].c_str(), &agentId, &moduleId) != 0) return false;
  }
  return true;
}

}  // namespace bench

#endif  // YOLCONFIG_BENCH_LOOKUPSTORE_H_
