// ts_yolMsg to yolbus-listen on loopback, beside an omniORB stub calling the
// same operation on the same server from this process: once as the stub
// comes, and once carrying the invocation record in the same service
// context as ts_yolMsg, so that both send the same octets and the listener
// does the same work for each. Messages go one after the other on one
// connection each; the listener is started here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ListenerProcess.h"
#include "OmniClient.h"
#include "yolconfig/YolConfig.h"

namespace {

constexpr char kText[] = "benchmark message of an ordinary length";
constexpr int kCode = 7;

bustest::ListenerProcess& listener() {
  // Plain lines: the listener prints one per message either way.
  static bustest::ListenerProcess process(bustest::freeLoopbackPort(), /*json=*/false);
  return process;
}

void BM_YolMsg(benchmark::State& state) {
  bustest::ListenerProcess& peer = listener();
  if (!peer.ready()) {
    state.SkipWithError("listener did not start");
    return;
  }
  ::setenv("YOL_BUS_ENDPOINT", peer.endpoint().c_str(), 1);
  ts_yolMsg(kCode, kText);  // connects
  for (auto _ : state) ts_yolMsg(kCode, kText);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YolMsg)->Unit(benchmark::kMicrosecond);

void runStub(benchmark::State& state, bool withRecord) {
  bustest::ListenerProcess& peer = listener();
  if (!peer.ready()) {
    state.SkipWithError("listener did not start");
    return;
  }
  bench::omniStubsSendRecord(withRecord);
  YolBus_var bus = bench::omniStubAt(peer.endpoint());
  bus->op83031(kCode, kText);  // connects
  for (auto _ : state) bus->op83031(kCode, kText);
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_OmniStub(benchmark::State& state) { runStub(state, false); }
BENCHMARK(BM_Baseline_OmniStub)->Unit(benchmark::kMicrosecond);

// The like-for-like baseline: the same request octets as ts_yolMsg's.
void BM_Baseline_OmniStubWithRecord(benchmark::State& state) { runStub(state, true); }
BENCHMARK(BM_Baseline_OmniStubWithRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
