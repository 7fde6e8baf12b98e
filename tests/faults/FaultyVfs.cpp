/*
 * Puts a wrapper around SQLite's default VFS that can make a chosen kind of call fail on demand.
 * Once installed, SQLite calls the wrapper, whose functions pass the work on to the real VFS and
 * its file, which lives directly behind the wrapper's own header. Opens, reads and locks first ask
 * one shared, process-wide fault setting whether to fail instead. Install before opening the
 * connections to be tested, then arm, run and disarm.
 */
#include "FaultyVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace faults {
namespace {

// Zero in g_failAt means disarmed, whatever the other values hold.
std::atomic<int> g_call{-1};
std::atomic<int> g_failAt{0};
std::atomic<bool> g_persistent{false};
std::atomic<int> g_count{0};
std::atomic<bool> g_struck{false};

// Counts only calls of the armed kind. Armed with n = 3, calls 1 and 2 pass and call 3 fails; call
// 4 passes again, or fails too when persistent, since 4 >= 3.
bool fail(VfsCall call) {
  if (g_failAt.load() == 0 || g_call.load() != static_cast<int>(call)) return false;
  const int n = ++g_count;
  const bool hit = g_persistent ? n >= g_failAt : n == g_failAt;
  if (hit) g_struck = true;
  return hit;
}

sqlite3_vfs* g_real = nullptr;
// SQLite keeps pointers to these two tables, so they must live as long as the process uses it.
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// Our file: the header SQLite sees, then the real VFS's file.
struct File {
  // Must stay the first member: SQLite's pointer to it is cast back to the whole File.
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int xClose(sqlite3_file* f) { return self(f)->real()->pMethods->xClose(self(f)->real()); }
int xRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  // Fails before the real read, so the buffer stays untouched.
  if (fail(VfsCall::kRead)) return SQLITE_IOERR_READ;
  return self(f)->real()->pMethods->xRead(self(f)->real(), buf, amount, offset);
}
int xWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  return self(f)->real()->pMethods->xWrite(self(f)->real(), buf, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return self(f)->real()->pMethods->xTruncate(self(f)->real(), size);
}
int xSync(sqlite3_file* f, int flags) {
  return self(f)->real()->pMethods->xSync(self(f)->real(), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return self(f)->real()->pMethods->xFileSize(self(f)->real(), size);
}
int xLock(sqlite3_file* f, int level) {
  // The real lock level stays unchanged. This is an I/O error, not SQLITE_BUSY, so SQLite's busy
  // handler does not retry it.
  if (fail(VfsCall::kLock)) return SQLITE_IOERR_LOCK;
  return self(f)->real()->pMethods->xLock(self(f)->real(), level);
}
int xUnlock(sqlite3_file* f, int level) {
  return self(f)->real()->pMethods->xUnlock(self(f)->real(), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return self(f)->real()->pMethods->xCheckReservedLock(self(f)->real(), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return self(f)->real()->pMethods->xFileControl(self(f)->real(), op, arg);
}
int xSectorSize(sqlite3_file* f) { return self(f)->real()->pMethods->xSectorSize(self(f)->real()); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return self(f)->real()->pMethods->xDeviceCharacteristics(self(f)->real());
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  // Clears both headers, so after an injected failure pMethods is null and SQLite never calls
  // xClose on a file that was not opened.
  std::memset(f, 0, static_cast<std::size_t>(g_vfs.szOsFile));
  if (fail(VfsCall::kOpen)) return SQLITE_CANTOPEN;
  File* file = self(f);
  const int rc = g_real->xOpen(g_real, name, file->real(), flags, outFlags);
  // Without methods SQLite will not close the file, so only a real open gets ours.
  file->base.pMethods = file->real()->pMethods != nullptr ? &g_methods : nullptr;
  return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return g_real->xDelete(g_real, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
int xRandomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int xSleep(sqlite3_vfs*, int micro) { return g_real->xSleep(g_real, micro); }
int xCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }

}  // namespace

void installFaultyVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before the registration below: afterwards the default is this wrapper, which would
    // then forward to itself.
    g_real = sqlite3_vfs_find(nullptr);
    std::memset(&g_vfs, 0, sizeof g_vfs);
    // Version 1 only: no shared-memory (WAL) or extended calls, so SQLite
    // falls back to what these forward.
    g_vfs.iVersion = 1;
    // SQLite allocates this many bytes per file. With an 8-byte File and a real size of 120, it is
    // 128.
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "yolconfig-faulty";
    g_vfs.xOpen = xOpen;
    g_vfs.xDelete = xDelete;
    g_vfs.xAccess = xAccess;
    g_vfs.xFullPathname = xFullPathname;
    g_vfs.xRandomness = xRandomness;
    g_vfs.xSleep = xSleep;
    g_vfs.xCurrentTime = xCurrentTime;
    g_vfs.xGetLastError = xGetLastError;
    std::memset(&g_methods, 0, sizeof g_methods);
    g_methods.iVersion = 1;
    g_methods.xClose = xClose;
    g_methods.xRead = xRead;
    g_methods.xWrite = xWrite;
    g_methods.xTruncate = xTruncate;
    g_methods.xSync = xSync;
    g_methods.xFileSize = xFileSize;
    g_methods.xLock = xLock;
    g_methods.xUnlock = xUnlock;
    g_methods.xCheckReservedLock = xCheckReservedLock;
    g_methods.xFileControl = xFileControl;
    g_methods.xSectorSize = xSectorSize;
    g_methods.xDeviceCharacteristics = xDeviceCharacteristics;
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

// Disarms first and sets g_failAt last, so calls that start in between neither count nor fail on
// half-changed settings.
void armVfsFault(VfsCall call, int n, bool persistent) {
  g_failAt = 0;
  g_count = 0;
  g_struck = false;
  g_call = static_cast<int>(call);
  g_persistent = persistent;
  g_failAt = n;
}

// Leaves the struck flag alone, so a test can disarm first and ask afterwards.
void disarmVfsFault() { g_failAt = 0; }

bool vfsFaultStruck() { return g_struck.load(); }

}  // namespace faults
