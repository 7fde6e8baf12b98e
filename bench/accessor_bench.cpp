// instance() once the accessor exists, beside the least it can cost: an
// acquire load of an atomic pointer and a null test, inlined. For context,
// the same load behind a call that is not inlined: within this binary, and
// into a shared library of its own (the floor for any exported function).
// The same source builds twice: bench_accessor as hosts are usually built,
// bench_accessor_noplt with -fno-plt (calls through the GOT, no PLT stub).
#include <benchmark/benchmark.h>

#include <atomic>

#include "AccessorFloor.h"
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

__attribute__((noinline)) YolConfig* localInstance() {
  if (YolConfig* p = g_pointer.load(std::memory_order_acquire)) return p;
  return nullptr;
}

void BM_Reference_LocalCall(benchmark::State& state) {
  for (auto _ : state) {
    YolConfig* p = localInstance();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Reference_LocalCall);

void BM_Reference_SharedLibraryCall(benchmark::State& state) {
  for (auto _ : state) {
    void* p = benchFloorInstance();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Reference_SharedLibraryCall);

}  // namespace
