// A host that calls the lookup while it exits: from an exit handler that it
// registered before the library's first use, and from threads that are still
// inside lookups when main returns. Every run must exit 0: no call may crash
// on state that exit already released, and none may answer wrongly.
//
// Built twice: as the host program (YOLCONFIG_EXIT_HOST), and as the test
// that runs it many times.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "yolconfig/YolConfig.h"

#ifdef YOLCONFIG_EXIT_HOST

namespace {

constexpr int kWrongAnswer = 3;

// 0 with the store's numbers, or -1 once the library has closed at exit;
// anything else ends the run with its own status.
void lookupOrDie() {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  const int result = get_svcinfo_new("alarm", &agentId, &moduleId);
  if (result == -1) return;
  if (result != 0 || agentId != 12 || moduleId != 3) _exit(kWrongAnswer);
}

void inExitHandler() {
  lookupOrDie();
  lookupOrDie();
}

std::atomic<int> g_started{0};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "handler") == 0) {
    std::atexit(inExitHandler);
    lookupOrDie();
    return 0;
  }
  if (std::strcmp(argv[1], "threads") == 0) {
    for (int i = 0; i < 4; ++i) {
      std::thread([] {
        for (;;) {
          lookupOrDie();
          g_started.fetch_add(1);
        }
      }).detach();
    }
    while (g_started.load() < 8) std::this_thread::yield();
    return 0;
  }
  return 2;
}

#else  // the test

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "SettingsFixture.h"

extern char** environ;

namespace {

constexpr int kRuns = 25;
// Runs at once: under ThreadSanitizer each exit with threads still running
// sleeps a second before it ends, which runs in parallel cost only once.
constexpr int kAtOnce = 5;

constexpr int kHung = -2;

// The wait statuses of `count` runs of the host in `mode`, started together;
// kHung for one that had not ended after 10 s (and was killed).
std::vector<int> runHosts(const char* mode, int count) {
  const char* const argv[] = {YOLCONFIG_EXIT_HOST_FILE, mode, nullptr};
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

class ExitSafetyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitSafetyTest, EveryRunExitsCleanly) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  unsetenv("YOL_BUS_ENDPOINT");
  const char* mode = GetParam();
  int clean = 0;
  for (int run = 0; run < kRuns; run += kAtOnce) {
    for (const int status : runHosts(mode, kAtOnce)) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++clean;
      } else {
        ADD_FAILURE() << mode << " run " << run << ": status " << status
                      << (status == kHung       ? " (hung)"
                          : WIFSIGNALED(status) ? " (signal)"
                                                : "");
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(clean, kRuns) << mode;
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitSafetyTest, ::testing::Values("handler", "threads"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

}  // namespace

#endif
