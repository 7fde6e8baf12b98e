// Commit to seen: the time from a writer's commit returning, in a process of
// its own, to this long-lived reader's get_svcinfo_new answering the new
// value, on a store of 10,000 services: SQLite in WAL mode, SQLite with a
// rollback journal, and PostgreSQL (its default change notices, and
// OXIL_SETTINGS_FRESHNESS=strict) when the run has a cluster; and the same
// one-entry change on large stores (300,000 groups on SQLite WAL, 20,000
// services on PostgreSQL), where a reload that read the whole tree would
// show.
//
// Each round the reader asks the writer for a new "moduleid" of one service
// and looks it up back to back until the answer holds it; the writer sets it
// through the settings library's writer and sends back the monotonic time at
// which the commit returned. A lookup that sees the value before the
// writer's call has returned counts as 0. The benchmark reports the rounds'
// p50 and p99 as counters; its own time means nothing.
//
//   bench_commit [benchmark flags]
//   bench_commit --commit-writer   (the writer, started by the reader; it reads
//                                  the store's location from kWriterVariable)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchStore.h"
#include "PgCluster.h"
#include "settingsdb/SettingsWriter.h"

extern char** environ;

namespace {

constexpr int kServices = 10000;
// makeTree(n) holds n services and n / 10 agents: 300,000 groups.
constexpr int kLargeSqliteServices = 272728;
constexpr int kLargePostgresServices = 20000;
constexpr int kRounds = 200;
constexpr char kWatchedName[] = "svc0";
constexpr char kWatchedPath[] = "/oxil/sac/services/svc0/";
constexpr long long kRoundBoundNs = 10'000'000'000;
// The writer's location goes through the environment, so that a password in
// it is not on a command line.
constexpr char kWriterVariable[] = "YOLCONFIG_BENCH_WRITER_LOCATION";

long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The writer: one value per line on standard input, each set as the watched
// service's "moduleid"; answers "CODE TIME" per line, TIME the monotonic
// nanoseconds at which setEntry returned.
int runWriter() {
  const char* location = std::getenv(kWriterVariable);
  if (location == nullptr) return 2;
  std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
  std::string error;
  if (oxilsettingsdb::openSettingsWriter(location, false, writer, error) != 0) {
    std::fprintf(stderr, "commit writer: %s\n", error.c_str());
    return 1;
  }
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    const int code = writer->setEntry(kWatchedPath, "moduleid", line);
    const long long returned = monotonicNs();
    std::printf("%d %lld\n", code, returned);
    std::fflush(stdout);
  }
  return 0;
}

// The writer process, spoken to through two pipes; stopped by closing its
// input.
class WriterProcess {
 public:
  explicit WriterProcess(const std::string& location) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0) return;
    if (pipe(fromChild) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string self = "/proc/self/exe";
    std::string flag = "--commit-writer";
    char* argv[] = {self.data(), flag.data(), nullptr};
    ::setenv(kWriterVariable, location.c_str(), 1);
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    ::unsetenv(kWriterVariable);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
  }

  ~WriterProcess() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  bool ready() const { return pid_ > 0 && in_ != nullptr && out_ != nullptr; }

  bool ask(int value) { return std::fprintf(in_, "%d\n", value) > 0 && std::fflush(in_) == 0; }

  // The commit's return time, or -1 when the write failed.
  long long answer() {
    int code = -1;
    long long returned = -1;
    if (std::fscanf(out_, "%d %lld", &code, &returned) != 2 || code != 0) return -1;
    return returned;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

enum class StoreKind { kWal, kRollback, kPostgres, kPostgresStrict };

std::unique_ptr<testsupport::SettingsFixture> makeStore(StoreKind kind, int services) {
  const testsupport::FixtureTree tree = bench::fixtureOf(bench::makeTree(services));
  if (kind == StoreKind::kPostgres || kind == StoreKind::kPostgresStrict) {
    return std::make_unique<testsupport::SettingsFixture>(tree, testsupport::StoreKind::kPostgres);
  }
  auto fixture =
      std::make_unique<testsupport::SettingsFixture>(tree, testsupport::StoreKind::kSqlite);
  fixture->exec(kind == StoreKind::kWal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  return fixture;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_CommitToSeen(benchmark::State& state, StoreKind kind, int services) {
  const bool postgres = kind == StoreKind::kPostgres || kind == StoreKind::kPostgresStrict;
  if (postgres && !testsupport::testsOnPostgres()) {
    state.SkipWithError("no PostgreSQL cluster in this run");
    return;
  }
  // Read when the store is opened, which its first lookup does.
  if (kind == StoreKind::kPostgresStrict) {
    ::setenv("OXIL_SETTINGS_FRESHNESS", "strict", 1);
  } else {
    ::unsetenv("OXIL_SETTINGS_FRESHNESS");
  }
  const std::unique_ptr<testsupport::SettingsFixture> fixture = makeStore(kind, services);
  fixture->activate();
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  if (get_svcinfo_new(kWatchedName, &agentId, &moduleId) != 0) {
    state.SkipWithError("no store");
    return;
  }
  WriterProcess writer(fixture->writerLocation());
  if (!writer.ready()) {
    state.SkipWithError("writer did not start");
    return;
  }
  std::vector<double> delaysUs;
  long long failedLookups = 0;
  long long lookups = 0;
  for (auto _ : state) {
    for (int round = 1; round <= kRounds; ++round) {
      const int value = 1000 + round;
      if (!writer.ask(value)) {
        state.SkipWithError("writer gone");
        return;
      }
      const long long start = monotonicNs();
      long long seen = -1;
      while (seen < 0 && monotonicNs() - start < kRoundBoundNs) {
        ++lookups;
        if (get_svcinfo_new(kWatchedName, &agentId, &moduleId) != 0) {
          ++failedLookups;
        } else if (moduleId == value) {
          seen = monotonicNs();
        }
      }
      const long long returned = writer.answer();
      if (returned < 0) {
        state.SkipWithError("commit failed");
        return;
      }
      if (seen < 0) {
        state.SkipWithError("a commit was not seen within 10 s");
        return;
      }
      delaysUs.push_back(static_cast<double>(std::max(0LL, seen - returned)) / 1000.0);
      // The reader rests between rounds, as a host between its lookups.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  state.counters["p50_us"] = percentile(delaysUs, 0.50);
  state.counters["p99_us"] = percentile(delaysUs, 0.99);
  state.counters["rounds"] = static_cast<double>(delaysUs.size());
  state.counters["failed_lookups"] = static_cast<double>(failedLookups);
  state.counters["lookups"] = static_cast<double>(lookups);
  ::unsetenv("OXIL_SETTINGS_FRESHNESS");
}
BENCHMARK_CAPTURE(BM_CommitToSeen, Wal, StoreKind::kWal, kServices)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CommitToSeen, Rollback, StoreKind::kRollback, kServices)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CommitToSeen, Postgres, StoreKind::kPostgres, kServices)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CommitToSeen, PostgresStrict, StoreKind::kPostgresStrict, kServices)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CommitToSeen, WalLarge, StoreKind::kWal, kLargeSqliteServices)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CommitToSeen, PostgresLarge, StoreKind::kPostgres, kLargePostgresServices)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--commit-writer") == 0) return runWriter();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
