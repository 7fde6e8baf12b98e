// ts_yolMsg from T threads of one process to one yolbus-listen on loopback,
// beside the same messages from T single-threaded processes and from an
// omniORB client with T threads (sending the same octets), against the
// same listener in the same run. Each row's rate is all threads' (or all
// processes') messages per second of wall time.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchThreads.h"
#include "ListenerProcess.h"
#include "OmniClient.h"
#include "yolconfig/YolConfig.h"

namespace {

constexpr char kText[] = "benchmark message of an ordinary length";
constexpr int kCode = 7;
// Messages each process sends per timed round.
constexpr int kPerProcess = 2000;

// Messages this process sent so far (the processes' rows count in their
// parent); once a run's senders are done, the listener must have printed
// every one of them, or the run's rate would count failed calls.
std::atomic<long> g_sent{0};

// Started once per process, on the main thread before main (the listener
// ends with the thread that started it, and the benchmark's other threads
// end after each run); its lines are only counted, so that a fast run
// neither grows this process nor waits on it.
bustest::ListenerProcess* const g_listener = [] {
  auto* p = new bustest::ListenerProcess(bustest::freeLoopbackPort(), /*json=*/false);
  p->discardLines();
  if (p->ready()) ::setenv("YOL_BUS_ENDPOINT", p->endpoint().c_str(), 1);
  return p;
}();

bustest::ListenerProcess* listener() { return g_listener->ready() ? g_listener : nullptr; }

// Counted in the timed loop, so that every thread's count is in once the
// loop's closing barrier has passed.
void sent() { g_sent.fetch_add(1, std::memory_order_relaxed); }

// In the first thread, once every thread's timed loop is done: whether
// the listener printed everything sent (the ready line is one more).
void checkDelivered(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  bustest::ListenerProcess* peer = listener();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peer->linesSeen() < static_cast<std::size_t>(g_sent.load()) + 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (peer->linesSeen() < static_cast<std::size_t>(g_sent.load()) + 1) {
    state.SkipWithError(("the listener printed " + std::to_string(peer->linesSeen() - 1) + " of " +
                         std::to_string(g_sent.load()) + " messages sent")
                            .c_str());
  }
}

void BM_YolMsg_Threads(benchmark::State& state) {
  if (listener() == nullptr) {
    state.SkipWithError("listener did not start");
    return;
  }
  sent();
  ts_yolMsg(kCode, kText);  // this thread's connection
  for (auto _ : state) {
    sent();
    ts_yolMsg(kCode, kText);
  }
  checkDelivered(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YolMsg_Threads)->Apply(bench::onOneToEightThreads);

// The like-for-like client: the same request octets as ts_yolMsg's.
void BM_Baseline_OmniStub_Threads(benchmark::State& state) {
  const bustest::ListenerProcess* peer = listener();
  if (peer == nullptr) {
    state.SkipWithError("listener did not start");
    return;
  }
  bench::omniStubsSendRecord(true);
  YolBus_var bus = bench::omniStubAt(peer->endpoint());
  try {
    sent();
    bus->op83031(kCode, kText);  // connects
    for (auto _ : state) {
      sent();
      bus->op83031(kCode, kText);
    }
  } catch (const CORBA::SystemException& e) {
    state.SkipWithError((std::string("omniORB: ") + e._name() + " " +
                         (e.NP_minorString() ? e.NP_minorString() : ""))
                            .c_str());
  }
  checkDelivered(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_OmniStub_Threads)->Apply(bench::onOneToEightThreads);

// T processes, each sending kPerProcess messages one after the other, timed
// from the moment all of them are connected until the last is done.
void BM_Baseline_YolMsg_Processes(benchmark::State& state) {
  if (listener() == nullptr) {
    state.SkipWithError("listener did not start");
    return;
  }
  const int processes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t child = ::fork();
      if (child == 0) {
        ts_yolMsg(kCode, kText);  // connects
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
        for (int i = 0; i < kPerProcess; ++i) ts_yolMsg(kCode, kText);
        ::_exit(0);
      }
      if (child > 0) children.push_back(child);
    }
    for (std::size_t p = 0; p < children.size(); ++p) {
      char c = 0;
      if (::read(ready[0], &c, 1) != 1) break;
    }
    g_sent.fetch_add(static_cast<long>(children.size()) * (kPerProcess + 1));
    const auto start = std::chrono::steady_clock::now();
    const std::string all(children.size(), 'g');
    bool failed = ::write(go[1], all.data(), all.size()) != static_cast<ssize_t>(all.size());
    for (const pid_t child : children) {
      int status = 0;
      failed = ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
               WEXITSTATUS(status) != 0 || failed;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    if (failed || static_cast<int>(children.size()) != processes) {
      state.SkipWithError("a sending process failed");
      return;
    }
  }
  checkDelivered(state);
  state.SetItemsProcessed(state.iterations() * processes * kPerProcess);
}
BENCHMARK(BM_Baseline_YolMsg_Processes)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
