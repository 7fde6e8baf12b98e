// The listing through the SQLite stand-in, 10,000 services, beside one raw
// sqlite3 query over the same tables building the same records.
#include <benchmark/benchmark.h>

#include "BenchStore.h"

namespace {

constexpr int kServices = 10000;

// Built on the first call and shared by both benchmarks, so they read the same data; activate()
// runs on every call.
testsupport::SettingsFixture& store() {
  static testsupport::SettingsFixture fixture(bench::fixtureOf(bench::makeTree(kServices)),
                                              testsupport::StoreKind::kSqlite);
  fixture.activate();
  return fixture;
}

void BM_Listing_Sqlite(benchmark::State& state) {
  // Called for its effect, ahead of the loop, so that filling the store is not timed.
  store();
  for (auto _ : state) {
    std::list<ServiceTypeInfo> records;
    if (get_svcinfo(&records) != 0 || records.size() != kServices)
      state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_Listing_Sqlite)->Unit(benchmark::kMillisecond);

void BM_Baseline_RawSqlite(benchmark::State& state) {
  const std::string file = store().location();
  for (auto _ : state) {
    // A fresh list per iteration keeps the count check exact, since rawListing appends; freeing it
    // is timed, as in the benchmark above.
    std::list<ServiceTypeInfo> records;
    if (!bench::rawListing(file, records) || records.size() != kServices)
      state.SkipWithError("raw query failed");
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_Baseline_RawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
