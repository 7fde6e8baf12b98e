// A host that calls every entry point while it exits: from an exit handler
// that it registered before the library's first use, and from threads that
// are still inside calls when main returns, with the store as it was or
// renamed over (by a copy of itself) just before main returns, and from
// threads that each look up once and end, started until the process is gone
// (some end after the library's state was released). Every run must
// exit 0: no call may crash on state that exit already released, and none
// may answer wrongly.
//
// Built twice: as the host program (YOLCONFIG_EXIT_HOST), and as the test
// that runs it many times.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <thread>

#include "yolconfig/YolConfig.h"

#ifdef YOLCONFIG_EXIT_HOST

namespace {

constexpr int kWrongAnswer = 3;
constexpr int kSetupFailed = 4;

// Each entry point once. A call answers as the store says, or -1 once the
// library has closed at exit; anything else ends the run with its own
// status.
void callEveryEntryPoint() {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  const int found = get_svcinfo_new("alarm", &agentId, &moduleId);
  if (found != -1 && (found != 0 || agentId != 12 || moduleId != 3)) _exit(kWrongAnswer);
  std::list<ServiceTypeInfo> records;
  const int listed = get_svcinfo(&records);
  if (listed != -1 && (listed != 0 || records.size() != 6)) _exit(kWrongAnswer);
  if (YolConfig* accessor = YolConfig::instance()) {
    records.clear();
    const int again = accessor->getSvcTypeInfo(records);
    if (again != -1 && (again != 0 || records.size() != 6)) _exit(kWrongAnswer);
  }
  ts_yolMsg(7, "sent while the host exits");
}

void inExitHandler() {
  callEveryEntryPoint();
  callEveryEntryPoint();
}

// Renames a copy of the store over it: the same content in another file.
void renameOver(const char* store) {
  const std::string copy = std::string(store) + ".new." + std::to_string(getpid());
  const int from = open(store, O_RDONLY);
  const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (from < 0 || to < 0) _exit(kSetupFailed);
  char buffer[1 << 16];
  ssize_t got;
  while ((got = read(from, buffer, sizeof buffer)) > 0) {
    if (write(to, buffer, static_cast<std::size_t>(got)) != got) _exit(kSetupFailed);
  }
  close(from);
  if (got < 0 || close(to) != 0 || rename(copy.c_str(), store) != 0) _exit(kSetupFailed);
}

std::atomic<int> g_started{0};

std::atomic<int> g_running{0};

// One lookup on a thread of its own, which then ends: at exit, some of these
// end after the exit handlers and the library's release have run.
void* lookUpAndEnd(void*) {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  const int found = get_svcinfo_new("alarm", &agentId, &moduleId);
  if (found != -1 && (found != 0 || agentId != 12 || moduleId != 3)) _exit(kWrongAnswer);
  g_started.fetch_add(1);
  g_running.fetch_sub(1);
  return nullptr;
}

// Starts such threads (detached, four at most at once) until the process
// ends.
void* startEndingThreads(void*) {
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  for (;;) {
    if (g_running.load() >= 4) {
      sched_yield();
      continue;
    }
    g_running.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, &detached, lookUpAndEnd, nullptr) != 0) g_running.fetch_sub(1);
  }
  return nullptr;
}

}  // namespace

// HOST handler|threads|ending [same|renamed]
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool renamed = argc > 2 && std::strcmp(argv[2], "renamed") == 0;
  const char* store = std::getenv("OXIL_SETTINGS_DB");
  if (std::strcmp(argv[1], "handler") == 0) {
    std::atexit(inExitHandler);
    callEveryEntryPoint();
  } else if (std::strcmp(argv[1], "threads") == 0) {
    for (int i = 0; i < 4; ++i) {
      std::thread([] {
        for (;;) {
          callEveryEntryPoint();
          g_started.fetch_add(1);
        }
      }).detach();
    }
    while (g_started.load() < 8) std::this_thread::yield();
  } else if (std::strcmp(argv[1], "ending") == 0) {
    std::thread(startEndingThreads, nullptr).detach();
    while (g_started.load() < 8) std::this_thread::yield();
  } else {
    return 2;
  }
  if (renamed && store != nullptr) renameOver(store);
  return 0;
}

#else  // the test

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "SettingsFixture.h"

extern char** environ;

namespace {

constexpr int kRuns = 25;
// Runs at once: under ThreadSanitizer each exit with threads still running
// sleeps a second before it ends, which runs in parallel cost only once.
constexpr int kAtOnce = 5;

constexpr int kHung = -2;

// The wait statuses of `count` runs of the host in `mode` on a `store` kept
// as it is or renamed over, started together; kHung for one that had not
// ended after 10 s (and was killed).
std::vector<int> runHosts(const char* mode, const char* store, int count) {
  const char* const argv[] = {YOLCONFIG_EXIT_HOST_FILE, mode, store, nullptr};
  std::vector<pid_t> pids;
  std::vector<int> statuses(count, -1);
  for (int i = 0; i < count; ++i) {
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      pid = -1;
    }
    pids.push_back(pid);
  }
  int running = 0;
  for (pid_t pid : pids) running += pid > 0 ? 1 : 0;
  for (int waited = 0; waited < 1000 && running > 0; ++waited) {
    for (int i = 0; i < count; ++i) {
      if (pids[i] <= 0) continue;
      int status = 0;
      const pid_t ended = waitpid(pids[i], &status, WNOHANG);
      if (ended == 0) continue;
      statuses[i] = ended == pids[i] ? status : -1;
      pids[i] = -1;
      --running;
    }
    if (running > 0) usleep(10000);
  }
  for (int i = 0; i < count; ++i) {
    if (pids[i] <= 0) continue;
    kill(pids[i], SIGKILL);
    waitpid(pids[i], nullptr, 0);
    statuses[i] = kHung;
  }
  return statuses;
}

using Scenario = std::pair<const char*, const char*>;  // mode, store

class ExitSafetyTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ExitSafetyTest, EveryRunExitsCleanly) {
  const auto [mode, kept] = GetParam();
  const bool renamed = std::strcmp(kept, "renamed") == 0;
  // Renaming over needs a file: the SQLite store whatever the run's backend.
  testsupport::SettingsFixture store(
      testsupport::sampleTree(),
      renamed ? testsupport::StoreKind::kSqlite : testsupport::defaultStoreKind());
  store.activate();
  // A bus peer that refuses at once: every message takes the whole send path.
  setenv("YOL_BUS_ENDPOINT", "corbaloc::127.0.0.1:1/YolBus", 1);
  int clean = 0;
  for (int run = 0; run < kRuns; run += kAtOnce) {
    for (const int status : runHosts(mode, kept, kAtOnce)) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++clean;
      } else {
        ADD_FAILURE() << mode << ", " << kept << ", run " << run << ": status " << status
                      << (status == kHung       ? " (hung)"
                          : WIFSIGNALED(status) ? " (signal)"
                                                : "");
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(clean, kRuns) << mode << ", " << kept;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExitSafetyTest,
                         ::testing::Values(Scenario{"handler", "same"}, Scenario{"threads", "same"},
                                           Scenario{"handler", "renamed"},
                                           Scenario{"threads", "renamed"},
                                           Scenario{"ending", "same"}),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.first) + "_" + param.param.second;
                         });

}  // namespace

#endif
