#ifndef YOLCONFIG_BENCH_BENCHTHREADS_H_
#define YOLCONFIG_BENCH_BENCHTHREADS_H_

// The thread counts of the rows that call from T threads at once, timed in
// real time, so that a rate is all threads' calls per second of wall time:
//   BENCHMARK(BM_X)->Apply(bench::onOneToEightThreads);

#include <benchmark/benchmark.h>

namespace bench {

inline void onOneToEightThreads(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace bench

#endif  // YOLCONFIG_BENCH_BENCHTHREADS_H_
