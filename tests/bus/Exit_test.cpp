// ts_yolMsg at the end of a host's life: from an exit handler registered
// before the first call, and from threads still sending while main returns.
// Each run is a process of its own (bus_exit_helper), and every one must end
// with status 0.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "TestPeers.h"

extern char** environ;

namespace {

// The helper's exit status, or -1 with `signal` set when a signal ended it.
int runHelper(const char* mode, int& signal) {
  std::string file = BUS_EXIT_HELPER_FILE;
  std::string modeArgument = mode;
  char* argv[] = {file.data(), modeArgument.data(), nullptr};
  pid_t pid = -1;
  signal = 0;
  if (posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) signal = WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kRuns = 25;

bustest::Answer ok(const bustest::SeenRequest& r) {
  return bustest::Answer{bustest::giopReply(r.id, 0, r.littleEndian)};
}

TEST(ExitTest, AnExitHandlerRegisteredBeforeTheFirstCallStillSends) {
  bustest::ScriptedPeer peer(ok);
  ::setenv("YOL_BUS_ENDPOINT", peer.endpoint().c_str(), 1);
  for (int run = 0; run < kRuns; ++run) {
    int signal = 0;
    ASSERT_EQ(runHelper("handler", signal), 0) << "run " << run << ", signal " << signal;
  }
  EXPECT_EQ(peer.requests(), 2 * kRuns) << "the exit handler's message arrives too";
  ::unsetenv("YOL_BUS_ENDPOINT");
}

TEST(ExitTest, ThreadsStillSendingWhileMainReturnsDoNotCrashTheHost) {
  bustest::ScriptedPeer peer(ok);
  ::setenv("YOL_BUS_ENDPOINT", peer.endpoint().c_str(), 1);
  // ThreadSanitizer otherwise waits a second at each exit with threads left.
  const char* set = std::getenv("TSAN_OPTIONS");
  const std::optional<std::string> tsan = set ? std::optional<std::string>(set) : std::nullopt;
  ::setenv("TSAN_OPTIONS", (tsan.value_or("") + ":atexit_sleep_ms=0").c_str(), 1);
  for (int run = 0; run < kRuns; ++run) {
    int signal = 0;
    ASSERT_EQ(runHelper("threads", signal), 0) << "run " << run << ", signal " << signal;
  }
  EXPECT_GT(peer.requests(), 0);
  ::unsetenv("YOL_BUS_ENDPOINT");
  if (tsan) {
    ::setenv("TSAN_OPTIONS", tsan->c_str(), 1);
  } else {
    ::unsetenv("TSAN_OPTIONS");
  }
}

}  // namespace
