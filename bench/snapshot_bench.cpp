// The lookup's work in memory alone, as the settings cache does it once it
// trusts its snapshot, beside the same baseline as bench_lookup. Not a
// target: it shows what a lookup would cost if the store's change and
// identity checks were free. A binary of its own, since it links the cache's
// objects, which must not sit beside the cache library of bench_lookup.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "CacheKey.h"
#include "LookupBaseline.h"
#include "SettingsSnapshot.h"

namespace {

using bench::kKeyPrefix;
using bench::kServices;

// Key built, parsed, answer map filled, the two numbers read.
void BM_Reference_SnapshotAnswer(benchmark::State& state) {
  const bench::Tree tree = bench::makeTree(kServices);
  std::list<SimGroup> groups = tree.services;
  groups.insert(groups.end(), tree.agents.begin(), tree.agents.end());
  const oxilsettingscache::SettingsSnapshot snapshot(groups);
  const std::vector<std::string> all = bench::lookupNames();
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string key = kKeyPrefix;
    key += all[i];
    key += '/';
    std::map<std::string, std::string> params;
    const oxilsettingscache::CacheKey parsed = oxilsettingscache::parseCacheKey(key);
    if (!snapshot.serviceInfo(oxilsettingscache::serviceGroupPath(parsed), params)) {
      state.SkipWithError("not found");
      break;
    }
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
BENCHMARK(BM_Reference_SnapshotAnswer);

// The snapshot of a store of about 1 M groups (services and their agents):
// heap bytes it holds per byte of the text it was built from (paths, entry
// names and values), counted by the heap itself and by the snapshot, and the
// build time. Not a ratio of two paths: a bound on what a reload costs.
void BM_Snapshot_1MGroups(benchmark::State& state) {
  const bench::Tree tree = bench::makeTree(909091);
  std::list<SimGroup> groups = tree.services;
  groups.insert(groups.end(), tree.agents.begin(), tree.agents.end());
  double heapPerText = 0;
  double ownPerText = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto snapshot = std::make_unique<const oxilsettingscache::SettingsSnapshot>(groups);
    const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    const double text = static_cast<double>(snapshot->textBytes());
    heapPerText = static_cast<double>(after - before) / text;
    ownPerText = static_cast<double>(snapshot->heapBytes()) / text;
    state.counters["groups"] = static_cast<double>(snapshot->groupCount());
    state.counters["text_MB"] = text / 1e6;
    state.PauseTiming();
    snapshot.reset();
    state.ResumeTiming();
  }
  state.counters["heap_per_text_byte"] = heapPerText;
  state.counters["own_per_text_byte"] = ownPerText;
}
BENCHMARK(BM_Snapshot_1MGroups)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(bench::BM_Baseline_UnorderedMap)->Name("BM_Baseline_UnorderedMap");

}  // namespace
