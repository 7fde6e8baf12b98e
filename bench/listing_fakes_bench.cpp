// The listing's own work (both passes, records into the caller's list, the
// groups released) on link-time fakes that hand over N services and N/10
// agents, beside the floor that the interface sets: the same N records
// built while the groups handed over the same way are released one by one,
// with no reading of the groups at all. Both start from the same heap state:
// the groups are copied into the fake's script before each iteration.
//
// Every side times each iteration by hand around the timed work alone: the
// copy of the tree and the release of the records happen outside, and no
// PauseTiming() is needed (it reads the process CPU clock, a system call
// that costs microseconds here and would land inside the timed span).
#include <benchmark/benchmark.h>
#include <time.h>

#include "BenchTrees.h"
#include "FakeSettingDb.h"
#include "yolconfig/YolConfig.h"

namespace {

// The calling thread's CPU time: the spans hold no waits, and on a busy
// machine the other processes' turns then stay out of them. Reading it is a
// system call at each end of a span, on both sides of a ratio alike.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};

void listingArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseManualTime();
}

double secondsSince(Clock::time_point start) { return Clock::now() - start; }

// The fake's script holding a fresh copy of `tree`, handed over by splicing.
void scriptTree(const bench::Tree& tree) {
  fakes::resetSettingDb();
  fakes::settingDb().spliceAnswers = true;
  fakes::settingDb().answers.resize(2);
  fakes::settingDb().answers[0].groups = tree.services;
  fakes::settingDb().answers[1].groups = tree.agents;
}

void BM_Listing_Fakes(benchmark::State& state) {
  const bench::Tree tree = bench::makeTree(static_cast<int>(state.range(0)));
  YolConfig* accessor = YolConfig::instance();
  for (auto _ : state) {
    scriptTree(tree);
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
// made before timing, so that the floor times only building the records.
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

// The floor: the groups taken over from the fake as the listing takes them,
// each service group released as its record is built, the agent groups
// released at the end.
void BM_Floor_BuildWhileReleasing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bench::Tree tree = bench::makeTree(n);
  const ListedRecords listed(n);
  for (auto _ : state) {
    scriptTree(tree);
    std::list<ServiceTypeInfo> records;
    const Clock::time_point start = Clock::now();
    std::list<SimGroup> services;
    services.splice(services.end(), fakes::settingDb().answers[0].groups);
    for (int i = 0; i < n; ++i) {
      listed.append(records, i);
      services.pop_front();
    }
    std::list<SimGroup> agents;
    agents.splice(agents.end(), fakes::settingDb().answers[1].groups);
    agents.clear();
    benchmark::DoNotOptimize(records);
    state.SetIterationTime(secondsSince(start));
  }
  fakes::resetSettingDb();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Floor_BuildWhileReleasing)->Apply(listingArgs);

// Context: the earlier baseline, the same records pushed into a std::list
// with no groups to release.
void BM_Baseline_BuildRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const ListedRecords listed(n);
  for (auto _ : state) {
    std::list<ServiceTypeInfo> records;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) listed.append(records, i);
    benchmark::DoNotOptimize(records);
    state.SetIterationTime(secondsSince(start));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Baseline_BuildRecords)->Apply(listingArgs);

// Context: releasing the groups handed over, alone.
void BM_Reference_ReleaseGroups(benchmark::State& state) {
  const bench::Tree tree = bench::makeTree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    scriptTree(tree);
    const Clock::time_point start = Clock::now();
    fakes::settingDb().answers[0].groups.clear();
    fakes::settingDb().answers[1].groups.clear();
    state.SetIterationTime(secondsSince(start));
  }
  fakes::resetSettingDb();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Reference_ReleaseGroups)->Apply(listingArgs);

}  // namespace
