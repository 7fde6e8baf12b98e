// get_svcinfo_new with a warm cache on an unchanged store, beside a
// std::unordered_map lookup of the same key giving the same two numbers.
// Both walk the same names in the same order.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchStore.h"
#include "LookupBaseline.h"

namespace {

using bench::kServices;

testsupport::SettingsFixture& store() {
  static testsupport::SettingsFixture fixture(bench::fixtureOf(bench::makeTree(kServices)));
  fixture.activate();
  return fixture;
}

void BM_Lookup_Warm(benchmark::State& state) {
  store();
  const std::vector<std::string> all = bench::lookupNames();
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  // Warms the cache: the store is loaded once, here.
  if (get_svcinfo_new(all[0].c_str(), &agentId, &moduleId) != 0) state.SkipWithError("no store");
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
BENCHMARK(BM_Lookup_Warm);

BENCHMARK(bench::BM_Baseline_UnorderedMap)->Name("BM_Baseline_UnorderedMap");

}  // namespace
