#include "ForkGate.h"

#include <pthread.h>
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace oxilsettingsdb {
namespace {

// All of it trivially destructible, and never destroyed: a fork or a call
// may come during the exit of the process.
std::atomic<int> g_installed{0};  // 0 not yet, 1 being installed, 2 installed
std::atomic<int> g_inside{0};     // outermost calls inside SQLite
std::atomic<int> g_closers{0};    // forks being prepared
std::atomic<int> g_timedOutForks{0};
int g_insideAtLastFork = 0;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed;  // a call left, or the gate opened; CLOCK_MONOTONIC

// SQLite's process-wide mutexes, by their ids (SQLITE_MUTEX_STATIC_MAIN to
// SQLITE_MUTEX_STATIC_VFS3).
constexpr int kFirstStaticMutex = 2;
constexpr int kStaticMutexes = 12;
sqlite3_mutex* g_sqliteMutexes[kStaticMutexes] = {};

thread_local int t_depth = 0;
// The mutexes this thread's fork took, for its parent and child handlers.
thread_local bool t_tookMutexes = false;

void initCondition() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_changed, &attr);
  pthread_condattr_destroy(&attr);
}

timespec deadlineAfter(std::chrono::milliseconds wait) {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  const long long nanos = at.tv_nsec + static_cast<long long>(wait.count()) * 1000000;
  at.tv_sec += static_cast<time_t>(nanos / 1000000000);
  at.tv_nsec = static_cast<long>(nanos % 1000000000);
  return at;
}

bool before(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec < deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec);
}

void wakeAll() {
  pthread_mutex_lock(&g_mutex);
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
}

void releaseSqliteMutexes() {
  if (!t_tookMutexes) return;
  for (int i = kStaticMutexes - 1; i >= 0; --i) sqlite3_mutex_leave(g_sqliteMutexes[i]);
  t_tookMutexes = false;
}

// All or none, never blocking while holding one: SQLite nests them in its
// own orders, which a blocking pass in any fixed order could cross.
void takeSqliteMutexes() {
  const timespec deadline = deadlineAfter(kForkGateMutexWait);
  do {
    int taken = 0;
    while (taken < kStaticMutexes && sqlite3_mutex_try(g_sqliteMutexes[taken]) == SQLITE_OK) {
      ++taken;
    }
    if (taken == kStaticMutexes) {
      t_tookMutexes = true;
      return;
    }
    while (taken > 0) sqlite3_mutex_leave(g_sqliteMutexes[--taken]);
    const timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  } while (before(deadline));
}

void prepareFork() {
  g_closers.fetch_add(1);
  // A thread that forks from inside a call waits for the others only.
  const int own = t_depth > 0 ? 1 : 0;
  const timespec deadline = deadlineAfter(kForkGateWait);
  bool timedOut = false;
  pthread_mutex_lock(&g_mutex);
  while (g_inside.load() > own) {
    if (pthread_cond_timedwait(&g_changed, &g_mutex, &deadline) == ETIMEDOUT) {
      timedOut = g_inside.load() > own;
      break;
    }
  }
  pthread_mutex_unlock(&g_mutex);
  if (!timedOut) return;
  g_timedOutForks.fetch_add(1);
  // A call still inside most likely sleeps in a lock wait, holding none of
  // these; one that works holds each only for moments. The forking thread
  // itself may hold them when it forks from inside a call.
  if (own == 0) takeSqliteMutexes();
}

void afterForkInParent() {
  releaseSqliteMutexes();
  g_closers.fetch_sub(1);
  wakeAll();
}

void afterForkInChild() {
  releaseSqliteMutexes();
  // This thread is the only one: only its own call can be inside.
  g_insideAtLastFork = g_inside.load();
  g_inside.store(t_depth > 0 ? 1 : 0);
  g_closers.store(0);
  pthread_mutex_init(&g_mutex, nullptr);
  initCondition();
}

// Without a lock that a fork could leave held: a call that meets the
// install in progress goes in unguarded.
void installOnce() {
  if (g_installed.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (!g_installed.compare_exchange_strong(expected, 1)) return;
  for (int i = 0; i < kStaticMutexes; ++i) {
    g_sqliteMutexes[i] = sqlite3_mutex_alloc(kFirstStaticMutex + i);
  }
  initCondition();
  // Never unregistered: the C library drops a library's handlers when it is
  // unloaded.
  pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
  g_installed.store(2, std::memory_order_release);
}

void waitWhileClosed() {
  do {
    g_inside.fetch_sub(1);
    wakeAll();
    pthread_mutex_lock(&g_mutex);
    while (g_closers.load() > 0) pthread_cond_wait(&g_changed, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    g_inside.fetch_add(1);
  } while (g_closers.load() > 0);
}

}  // namespace

void ForkGate::enter() {
  if (t_depth++ > 0) return;
  installOnce();
  // Sequentially consistent with prepareFork(): either the fork sees this
  // call inside, or this call sees the gate closed.
  g_inside.fetch_add(1);
  if (g_closers.load() > 0) waitWhileClosed();
}

void ForkGate::leave() {
  if (--t_depth > 0) return;
  g_inside.fetch_sub(1);
  if (g_closers.load() > 0) wakeAll();
}

bool ForkGate::stepOut() {
  // Only a thread inside a call is counted, once however deep it is.
  if (t_depth == 0) return false;
  g_inside.fetch_sub(1);
  if (g_closers.load() > 0) wakeAll();
  return true;
}

void ForkGate::stepIn() {
  g_inside.fetch_add(1);
  if (g_closers.load() > 0) waitWhileClosed();
}

int ForkGate::insideAtLastFork() { return g_insideAtLastFork; }

int ForkGate::timedOutForks() { return g_timedOutForks.load(); }

}  // namespace oxilsettingsdb
