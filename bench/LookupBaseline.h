#ifndef YOLCONFIG_BENCH_LOOKUPBASELINE_H_
#define YOLCONFIG_BENCH_LOOKUPBASELINE_H_

// What the lookup benchmarks share: the names asked for and the baseline, a
// std::unordered_map lookup of the same keys giving the same two numbers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchTrees.h"

namespace bench {

// The two numbers of an answer, read as the library reads them (atoi, low 16
// bits); false when the answer lacks either entry.
inline bool readAnswerNumbers(const std::map<std::string, std::string>& params,
                              std::uint16_t& agentId, std::uint16_t& moduleId) {
  const auto agent = params.find("agentid");
  const auto module = params.find("moduleid");
  if (agent == params.end() || module == params.end()) return false;
  agentId = static_cast<std::uint16_t>(std::atoi(agent->second.c_str()));
  moduleId = static_cast<std::uint16_t>(std::atoi(module->second.c_str()));
  return true;
}

inline constexpr int kServices = 10000;
inline const std::string kKeyPrefix = "/oxil/sac/services/&&&OXILSYSD_getServiceInfo@@@";

// 1,000 names spread over the whole store, asked for in turn.
inline std::vector<std::string> lookupNames() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) out.push_back(serviceName(i * (kServices / 1000)));
  return out;
}

struct Ids {
  std::uint16_t agentId;
  std::uint16_t moduleId;
};

inline void BM_Baseline_UnorderedMap(benchmark::State& state) {
  const std::vector<std::string> all = lookupNames();
  std::unordered_map<std::string, Ids> map;
  std::vector<std::string> keys;
  const int agents = kServices / 10;
  for (int i = 0; i < kServices; ++i) {
    const std::string key = kKeyPrefix + serviceName(i) + "/";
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

}  // namespace bench

#endif  // YOLCONFIG_BENCH_LOOKUPBASELINE_H_
