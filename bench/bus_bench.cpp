// ts_yolMsg to yolbus-listen on loopback, beside an omniORB stub calling the
// same operation on the same server from this process: once as the stub
// comes, and once carrying the invocation record in the same service
// context as ts_yolMsg, so that both send the same octets and the listener
// does the same work for each. Messages go one after the other on one
// connection each; the listener is started here.
#include <benchmark/benchmark.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ListenerProcess.h"
#include "YolBus.hh"
#include "bus/InvokeContext.h"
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

// Whether the stub's requests carry ts_yolMsg's record (1,0,66,1,0,5,0).
std::atomic<bool> g_stubSendsRecord{false};

CORBA::Boolean addRecord(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  if (!g_stubSendsRecord.load()) return true;
  const std::int32_t fields[6] = {1, 0, 66, 1, 0, 5};
  CORBA::Octet data[oxilbus::invokecontext::kSize] = {__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, 0, 0, 0};
  std::memcpy(data + 4, fields, sizeof fields);
  data[28] = 0;
  const CORBA::ULong n = info.service_contexts.length();
  info.service_contexts.length(n + 1);
  IOP::ServiceContext& context = info.service_contexts[n];
  context.context_id = oxilbus::invokecontext::kId;
  context.context_data.length(sizeof data);
  std::memcpy(context.context_data.get_buffer(), data, sizeof data);
  return true;
}

class Orb {
 public:
  Orb() {
    int argc = 1;
    char name[] = "bench_bus";
    char* argv[] = {name, nullptr};
    orb_ = CORBA::ORB_init(argc, argv);
    omniORB::getInterceptors()->clientSendRequest.add(addRecord);
  }
  ~Orb() { orb_->destroy(); }
  CORBA::ORB_ptr get() { return orb_.in(); }

 private:
  CORBA::ORB_var orb_;
};

void runStub(benchmark::State& state, bool withRecord) {
  bustest::ListenerProcess& peer = listener();
  if (!peer.ready()) {
    state.SkipWithError("listener did not start");
    return;
  }
  static Orb orb;
  g_stubSendsRecord = withRecord;
  CORBA::Object_var object = orb.get()->string_to_object(peer.endpoint().c_str());
  YolBus_var bus = YolBus::_unchecked_narrow(object);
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
