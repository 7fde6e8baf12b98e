#ifndef YOLCONFIG_TESTS_SUPPORT_OPENDESCRIPTORS_H_
#define YOLCONFIG_TESTS_SUPPORT_OPENDESCRIPTORS_H_

// Test support: how many file descriptors the process has open, to show
// that a call leaves none behind.

#include <dirent.h>

namespace testsupport {

inline int openDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_OPENDESCRIPTORS_H_
