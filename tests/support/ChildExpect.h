#ifndef YOLCONFIG_TESTS_SUPPORT_CHILDEXPECT_H_
#define YOLCONFIG_TESTS_SUPPORT_CHILDEXPECT_H_

// Test support: a check for code that runs in a death-test child, where the
// accessor starts absent. A failed check names itself on standard error and
// ends the child with status 1; the test expects status 0.

#include <cstdio>
#include <cstdlib>

#define EXPECT_IN_CHILD(cond)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "failed in child: %s (line %d)\n", #cond, __LINE__); \
      std::_Exit(1);                                                            \
    }                                                                           \
  } while (0)

#endif  // YOLCONFIG_TESTS_SUPPORT_CHILDEXPECT_H_
