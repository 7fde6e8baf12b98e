// get_svcinfo_new with a warm cache on an unchanged store of 10,000
// services (SQLite in WAL mode, SQLite with a rollback journal, and
// PostgreSQL when the run has a cluster), beside the floor that the
// interface itself sets for a lookup held in memory: the key built as the
// library builds it, the service found in a snapshot, the std::map that
// getGroupParams must fill filled with the five entries of the answer, and
// the two numbers read from it. All walk the same 1,000 names in turn.
//
// On PostgreSQL the benchmark also counts what 10,000 lookups send to the
// server: the transactions of the store's database in pg_stat_database
// (every statement runs in one), read from another database once the
// server's counts have settled.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LookupStore.h"

namespace {

using bench::kKeyPrefix;
using bench::kServices;

using bench::lookupAll;
using bench::StoreKind;

// The database name in a key=value PostgreSQL location.
std::string databaseOf(const std::string& location) {
  const std::string marker = "dbname=";
  const std::size_t at = location.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  const std::size_t to = location.find(' ', from);
  return location.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The transactions that database `db` has run so far, once two readings a
// little over a second apart agree (a backend reports its counts when idle,
// at most once a second).
long long settledTransactions(const std::string& db) {
  const std::string admin = testsupport::PgCluster::instance().admin("postgres");
  const std::string sql =
      "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = '" + db + "'";
  long long last = std::atoll(testsupport::PgCluster::exec(admin, sql).c_str());
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const long long now = std::atoll(testsupport::PgCluster::exec(admin, sql).c_str());
    if (now == last) break;
    last = now;
  }
  return last;
}

void BM_Lookup_Warm(benchmark::State& state, StoreKind kind) {
  if (kind == StoreKind::kPostgres && !testsupport::testsOnPostgres()) {
    state.SkipWithError("no PostgreSQL cluster in this run");
    return;
  }
  testsupport::SettingsFixture& fixture = bench::lookupStore(kind);
  const std::vector<std::string> all = bench::lookupNames();
  // Warms the cache: the store is loaded once, here.
  if (!lookupAll(all, 1)) {
    state.SkipWithError("no store");
    return;
  }
  if (kind == StoreKind::kPostgres) {
    const std::string db = databaseOf(fixture.location());
    const long long before = settledTransactions(db);
    if (!lookupAll(all, 10000)) state.SkipWithError("lookup failed");
    state.counters["statements_per_10000"] = static_cast<double>(settledTransactions(db) - before);
  }
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    if (get_svcinfo_new(all[i].c_str(), &agentId, &moduleId) != 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(agentId);
    benchmark::DoNotOptimize(moduleId);
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Lookup_Warm, Wal, StoreKind::kWal);
BENCHMARK_CAPTURE(BM_Lookup_Warm, Rollback, StoreKind::kRollback);
BENCHMARK_CAPTURE(BM_Lookup_Warm, Postgres, StoreKind::kPostgres);

// The floor. The snapshot holds each service's answer, found by the name
// that the key carries, without a copy of it; the answer's five entries go
// into a std::map made for the call, as get_svcinfo_new makes it.
void BM_Floor_InMemoryLookup(benchmark::State& state) {
  using Answer = std::array<std::pair<std::string, std::string>, 5>;
  const bench::Tree tree = bench::makeTree(kServices);
  const int agents = bench::agentCount(kServices);
  std::vector<std::string> names;
  std::vector<Answer> answers;
  names.reserve(kServices);
  answers.reserve(kServices);
  for (int i = 0; i < kServices; ++i) {
    names.push_back(bench::serviceName(i));
    // In the map's order, as the answer is read back.
    answers.push_back(Answer{{{"agenthandle", std::to_string(1000 + i % agents)},
                              {"agentid", std::to_string(i % agents)},
                              {"moduleid", std::to_string(bench::moduleOf(i))},
                              {"svcagent", bench::agentName(i % agents)},
                              {"svctype", bench::serviceType(i)}}});
  }
  std::unordered_map<std::string_view, const Answer*> snapshot;
  for (int i = 0; i < kServices; ++i) snapshot.emplace(names[i], &answers[i]);
  const std::vector<std::string> all = bench::lookupNames();
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string key = kKeyPrefix;
    key += all[i];
    key += '/';
    const std::string_view name =
        std::string_view(key).substr(kKeyPrefix.size(), key.size() - kKeyPrefix.size() - 1);
    const auto found = snapshot.find(name);
    if (found == snapshot.end()) {
      state.SkipWithError("not found");
      break;
    }
    std::map<std::string, std::string> params;
    for (const auto& entry : *found->second) params.emplace_hint(params.end(), entry);
    if (!bench::readAnswerNumbers(params, agentId, moduleId)) {
      state.SkipWithError("incomplete answer");
      break;
    }
    benchmark::DoNotOptimize(agentId);
    benchmark::DoNotOptimize(moduleId);
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_InMemoryLookup);

// Context: the earlier baseline, a std::unordered_map giving the two numbers.
BENCHMARK(bench::BM_Baseline_UnorderedMap)->Name("BM_Baseline_UnorderedMap");

}  // namespace
