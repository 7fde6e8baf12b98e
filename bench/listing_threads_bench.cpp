// YolConfig::getSvcTypeInfo from T threads at once on an SQLite store of 7
// services (the size of the example tree) in WAL mode, as oxil-settings
// makes it, each thread with its own list. The rate is all threads'
// listings per second of wall time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <list>

#include "BenchStore.h"
#include "BenchThreads.h"

namespace {

constexpr int kServices = 7;

const testsupport::SettingsFixture& store() {
  static const testsupport::SettingsFixture* const fixture = [] {
    auto* made = new testsupport::SettingsFixture(bench::fixtureOf(bench::makeTree(kServices)),
                                                  testsupport::StoreKind::kSqlite);
    made->activate();
    sqlite3* db = nullptr;
    if (sqlite3_open(made->location().c_str(), &db) == SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return made;
  }();
  return *fixture;
}

void BM_Listing_Threads(benchmark::State& state) {
  store();
  YolConfig* const config = YolConfig::instance();
  for (auto _ : state) {
    std::list<ServiceTypeInfo> records;
    if (config->getSvcTypeInfo(records) != 0 || records.size() != kServices) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Listing_Threads)->Apply(bench::onOneToEightThreads);

}  // namespace
