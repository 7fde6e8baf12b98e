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

#include "SettingsFixture.h"

extern char** environ;

namespace {

constexpr int kRuns = 25;

constexpr int kHung = -2;

// The host's wait status for one run in `mode`, or kHung when it had not
// ended after 10 s (and was killed).
int runHost(const char* mode) {
  const char* const argv[] = {YOLCONFIG_EXIT_HOST_FILE, mode, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  for (int waited = 0; waited < 1000; ++waited) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0) return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return kHung;
}

TEST(ExitSafetyTest, EveryRunExitsCleanly) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  unsetenv("YOL_BUS_ENDPOINT");
  for (const char* mode : {"handler", "threads"}) {
    int clean = 0;
    int bad = 0;
    for (int run = 0; run < kRuns && bad < 2; ++run) {
      const int status = runHost(mode);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++clean;
      } else {
        ++bad;
        ADD_FAILURE() << mode << " run " << run << ": status " << status
                      << (status == kHung       ? " (hung)"
                          : WIFSIGNALED(status) ? " (signal)"
                                                : "");
      }
    }
    EXPECT_EQ(clean, kRuns) << mode;
  }
}

}  // namespace

#endif
