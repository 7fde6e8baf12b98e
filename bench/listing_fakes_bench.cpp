// The listing's own work (both passes, records into the caller's list, the
// groups released) on link-time fakes that hand over N services and N/10
// agents, beside building the same N records into a std::list.
//
// Both sides time each iteration by hand around the call alone: the fake's
// copy of the tree and the release of the records happen outside, and no
// PauseTiming() is needed (it reads the process CPU clock, a system call
// that costs microseconds here and would land inside the timed span).
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchTrees.h"
#include "FakeSettingDb.h"
#include "yolconfig/YolConfig.h"

namespace {

using Clock = std::chrono::steady_clock;

void listingArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseManualTime();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Listing_Fakes(benchmark::State& state) {
  const bench::Tree tree = bench::makeTree(static_cast<int>(state.range(0)));
  YolConfig* accessor = YolConfig::instance();
  for (auto _ : state) {
    fakes::resetSettingDb();
    fakes::settingDb().spliceAnswers = true;
    fakes::settingDb().answers.resize(2);
    fakes::settingDb().answers[0].groups = tree.services;
    fakes::settingDb().answers[1].groups = tree.agents;
    std::list<ServiceTypeInfo> records;
    const Clock::time_point start = Clock::now();
    const int result = accessor->getSvcTypeInfo(records);
    state.SetIterationTime(secondsSince(start));
    if (result != 0 || records.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("listing failed");
  }
  fakes::resetSettingDb();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Listing_Fakes)->Apply(listingArgs);

// The texts of the records that the listing gives for bench::makeTree(n),
// made before timing, so that a baseline times only building the records.
class ListedRecords {
 public:
  explicit ListedRecords(int n) : agents_(bench::agentCount(n)) {
    for (int i = 0; i < n; ++i) {
      names_.push_back(bench::serviceName(i));
      types_.push_back(bench::serviceType(i));
      agentNames_.push_back(bench::agentName(i % agents_));
    }
  }

  void append(std::list<ServiceTypeInfo>& records, int i) const {
    records.push_back(ServiceTypeInfo{
        static_cast<std::uint16_t>(i % agents_), static_cast<std::uint16_t>(1000 + i % agents_),
        static_cast<std::uint16_t>(bench::moduleOf(i)), types_[i], names_[i], agentNames_[i]});
  }

 private:
  int agents_;
  std::vector<std::string> names_, types_, agentNames_;
};

void BM_Baseline_BuildRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const ListedRecords listed(n);
  for (auto _ : state) {
    std::list<ServiceTypeInfo> records;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
      listed.append(records, i);
    }
    benchmark::DoNotOptimize(records);
    state.SetIterationTime(secondsSince(start));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Baseline_BuildRecords)->Apply(listingArgs);

// Not a target: what releasing the groups the database hands over costs,
// which the listing must do and the baseline does not.
void BM_Reference_ReleaseGroups(benchmark::State& state) {
  const bench::Tree tree = bench::makeTree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::list<SimGroup> services = tree.services;
    std::list<SimGroup> agents = tree.agents;
    const Clock::time_point start = Clock::now();
    services.clear();
    agents.clear();
    state.SetIterationTime(secondsSince(start));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Reference_ReleaseGroups)->Apply(listingArgs);

// Not a target: the floor that the interface sets for the listing, the same
// records built while the groups handed over are released one by one, with
// no reading of the groups at all.
void BM_Reference_BuildWhileReleasing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bench::Tree tree = bench::makeTree(n);
  const ListedRecords listed(n);
  for (auto _ : state) {
    std::list<SimGroup> services = tree.services;
    std::list<SimGroup> agentGroups = tree.agents;
    std::list<ServiceTypeInfo> records;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
      listed.append(records, i);
      services.pop_front();
    }
    agentGroups.clear();
    benchmark::DoNotOptimize(records);
    state.SetIterationTime(secondsSince(start));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Reference_BuildWhileReleasing)->Apply(listingArgs);

}  // namespace
