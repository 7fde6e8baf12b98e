// get_svcinfo_new from T threads at once (1, 2, 4 and 8) on a warm cache
// over an unchanged store of 10,000 services: SQLite in WAL mode, SQLite with
// a rollback journal, and PostgreSQL with change notices when the run has a
// cluster. Each iteration is one window in which T threads call in a loop,
// each over the same 1,000 names from its own starting point; the figure is
// the calls per second of all threads together, which the report sets beside
// T times the one-thread figure of the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "LookupStore.h"

namespace {

using bench::StoreKind;

constexpr auto kWindow = std::chrono::milliseconds(200);

void BM_LookupThreads(benchmark::State& state, StoreKind kind) {
  if (kind == StoreKind::kPostgres && !testsupport::testsOnPostgres()) {
    state.SkipWithError("no PostgreSQL cluster in this run");
    return;
  }
  bench::lookupStore(kind);
  const std::vector<std::string> names = bench::lookupNames();
  if (!bench::lookupAll(names, 1)) {
    state.SkipWithError("no store");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  double perSecond = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<std::uint64_t> calls(static_cast<std::size_t>(threads) * 8, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        std::uint16_t agentId = 0;
        std::uint16_t moduleId = 0;
        std::size_t i = static_cast<std::size_t>(t) * (names.size() / 8);
        std::uint64_t made = 0;
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) {
        }
        while (!stop.load(std::memory_order_relaxed)) {
          if (get_svcinfo_new(names[i].c_str(), &agentId, &moduleId) != 0) failed = true;
          benchmark::DoNotOptimize(agentId);
          benchmark::DoNotOptimize(moduleId);
          if (++i == names.size()) i = 0;
          ++made;
        }
        // A line apart from the other threads' counts.
        calls[static_cast<std::size_t>(t) * 8] = made;
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(kWindow);
    stop.store(true);
    const auto end = std::chrono::steady_clock::now();
    for (std::thread& c : callers) c.join();
    if (failed) {
      state.SkipWithError("lookup failed");
      break;
    }
    std::uint64_t total = 0;
    for (const std::uint64_t c : calls) total += c;
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    perSecond += static_cast<double>(total) / seconds;
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(perSecond, benchmark::Counter::kAvgIterations);
}
void threadCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime();
}
BENCHMARK_CAPTURE(BM_LookupThreads, Wal, StoreKind::kWal)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_LookupThreads, Rollback, StoreKind::kRollback)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_LookupThreads, Postgres, StoreKind::kPostgres)->Apply(threadCounts);

}  // namespace
