#ifndef YOLCONFIG_TESTS_FAULTS_FAULTYVFS_H_
#define YOLCONFIG_TESTS_FAULTS_FAULTYVFS_H_

// An SQLite VFS that wraps the default one and fails the n-th call of one
// kind (open, read or lock), once or from then on. Installed as the default
// VFS of the process, so the settings libraries use it without knowing.

namespace faults {

enum class VfsCall { kOpen, kRead, kLock };

// Registers the wrapper as the default VFS (once per process).
void installFaultyVfs();

// Fails the n-th call of `call` from now on (counting from 1), and every
// later one too when `persistent`. n = 0 fails nothing.
void armVfsFault(VfsCall call, int n, bool persistent);
void disarmVfsFault();

// Whether the armed fault has struck since it was armed.
bool vfsFaultStruck();

}  // namespace faults

#endif  // YOLCONFIG_TESTS_FAULTS_FAULTYVFS_H_
