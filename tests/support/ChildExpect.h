#ifndef YOLCONFIG_TESTS_SUPPORT_CHILDEXPECT_H_
#define YOLCONFIG_TESTS_SUPPORT_CHILDEXPECT_H_

// Test support: a check for code that runs in a death-test child, where the
// accessor starts absent. A failed check names itself on standard error and
// ends the child with status 1; the test expects status 0.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#define EXPECT_IN_CHILD(cond)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "failed in child: %s (line %d)\n", #cond, __LINE__); \
      std::_Exit(1);                                                            \
    }                                                                           \
  } while (0)

namespace testsupport {

// In a child: standard output becomes a pipe whose reader has gone, with
// SIGPIPE at its default action, so that a write to it would end the process.
inline void breakStandardOutputInChild() {
  int fds[2];
  EXPECT_IN_CHILD(pipe(fds) == 0);
  close(fds[0]);
  EXPECT_IN_CHILD(dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO);
  close(fds[1]);
  std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_CHILDEXPECT_H_
