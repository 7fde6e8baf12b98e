// ts_yolMsg to yolbus-listen on loopback, beside an omniORB stub calling the
// same operation on the same server from this process. Messages go one
// after the other on one connection each; the listener is started here.
#include <benchmark/benchmark.h>
#include <omniORB4/CORBA.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ListenerProcess.h"
#include "YolBus.hh"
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

class Orb {
 public:
  Orb() {
    int argc = 1;
    char name[] = "bench_bus";
    char* argv[] = {name, nullptr};
    orb_ = CORBA::ORB_init(argc, argv);
  }
  ~Orb() { orb_->destroy(); }
  CORBA::ORB_ptr get() { return orb_.in(); }

 private:
  CORBA::ORB_var orb_;
};

void BM_Baseline_OmniStub(benchmark::State& state) {
  bustest::ListenerProcess& peer = listener();
  if (!peer.ready()) {
    state.SkipWithError("listener did not start");
    return;
  }
  static Orb orb;
  CORBA::Object_var object = orb.get()->string_to_object(peer.endpoint().c_str());
  YolBus_var bus = YolBus::_unchecked_narrow(object);
  bus->op83031(kCode, kText);  // connects
  for (auto _ : state) bus->op83031(kCode, kText);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_OmniStub)->Unit(benchmark::kMicrosecond);

}  // namespace
