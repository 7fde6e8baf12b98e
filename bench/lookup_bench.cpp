// get_svcinfo_new with a warm cache on an unchanged store, beside a
// std::unordered_map lookup of the same key giving the same two numbers.
// Both walk the same names in the same order.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchStore.h"

namespace {

constexpr int kServices = 10000;
// The names asked for, spread over the whole store.
constexpr int kNames = 1000;
const std::string kKeyPrefix = "/oxil/sac/services/&&&OXILSYSD_getServiceInfo@@@";

testsupport::SettingsFixture& store() {
  static testsupport::SettingsFixture fixture(bench::fixtureOf(bench::makeTree(kServices)));
  fixture.activate();
  return fixture;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < kNames; ++i) out.push_back(bench::serviceName(i * (kServices / kNames)));
  return out;
}

void BM_Lookup_Warm(benchmark::State& state) {
  store();
  const std::vector<std::string> all = names();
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

struct Ids {
  std::uint16_t agentId;
  std::uint16_t moduleId;
};

void BM_Baseline_UnorderedMap(benchmark::State& state) {
  const std::vector<std::string> all = names();
  std::unordered_map<std::string, Ids> map;
  std::vector<std::string> keys;
  const int agents = kServices / 10;
  for (int i = 0; i < kServices; ++i) {
    const std::string key = kKeyPrefix + bench::serviceName(i) + "/";
    map.emplace(key,
                Ids{static_cast<std::uint16_t>(i % agents), static_cast<std::uint16_t>(i % 97)});
  }
  for (const std::string& name : all) keys.push_back(kKeyPrefix + name + "/");
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto it = map.find(keys[i]);
    if (it == map.end()) {
      state.SkipWithError("not found");
      break;
    }
    agentId = it->second.agentId;
    moduleId = it->second.moduleId;
    benchmark::DoNotOptimize(agentId);
    benchmark::DoNotOptimize(moduleId);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_UnorderedMap);

}  // namespace
