// instance() once the accessor exists, beside the least it can cost: an
// acquire load of an atomic pointer and a null test.
#include <benchmark/benchmark.h>

#include <atomic>

#include "yolconfig/YolConfig.h"

namespace {

std::atomic<YolConfig*> g_pointer{reinterpret_cast<YolConfig*>(&g_pointer)};

void BM_Baseline_AtomicAcquireLoad(benchmark::State& state) {
  for (auto _ : state) {
    YolConfig* p = g_pointer.load(std::memory_order_acquire);
    if (p == nullptr) state.SkipWithError("null");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Baseline_AtomicAcquireLoad);

void BM_Instance(benchmark::State& state) {
  if (YolConfig::instance() == nullptr) state.SkipWithError("no accessor");
  for (auto _ : state) {
    YolConfig* p = YolConfig::instance();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Instance);

}  // namespace
