#ifndef OXIL_SETTINGSDB_FORKGATE_H_
#define OXIL_SETTINGSDB_FORKGATE_H_

// Keeps fork() from cutting through an SQLite call.
//
// SQLite's process-wide mutexes (its allocator's, its page cache's, its
// file-lock table's) are copied into a child in whatever state they had at
// the fork; one that another thread of the parent held there stays held in
// the child for good, and the child's first SQLite call blocks on it
// forever. So every SQLite call of this library runs inside a
// ForkGate::Scope, and a pthread_atfork() handler, before each fork:
// - closes the gate: a call that starts now waits until the fork is done
//   (in the parent; the child starts with the gate open);
// - waits until no call is inside, at most kForkGateWait;
// - then takes SQLite's process-wide mutexes (try-all-or-none, so never in
//   an order that could deadlock with SQLite's own), at most
//   kForkGateMutexWait more, and releases them on both sides of the fork.
// Either wait passing its bound lets the fork go on: a fork never waits
// longer than the two bounds together. A call that waits for a writer's
// lock (for up to kSqliteLockWait) steps out of the gate while it sleeps
// (LockWait below), where it holds no SQLite mutex at all, so that a fork
// beside it neither waits for it nor cuts through the lock attempts
// between its sleeps: each attempt holds the lock mutex of its file across
// an fcntl() call, and a child that opened the same file and met it held
// there would block for good. What the child still risks is a call that
// works past kForkGateWait: it may hold that file's lock mutex at the fork.
// The thread's own connection the child never uses (it leaks what it
// inherits, see SettingsStore::abandonAfterFork()).
//
// A thread that forks from inside a call (a callback) does not wait for
// itself: calls nest per thread, and only the outermost counts.
//
// Cost: a call that is not the thread's first nested one costs two atomic
// read-modify-writes and one load, on one shared counter, while no fork is
// being prepared.
#include <chrono>

namespace oxilsettingsdb {

// Longer than any SQLite call that works rather than waits takes on a
// store the reader accepts, and shorter than kSqliteLockWait: a fork beside
// a thread that waits for a writer's lock goes on before that wait ends.
inline constexpr std::chrono::milliseconds kForkGateWait{1000};
inline constexpr std::chrono::milliseconds kForkGateMutexWait{250};

class ForkGate {
 public:
  // One SQLite call (or several, on one thread): while it lives no fork
  // passes, unless a bound above runs out.
  class Scope {
   public:
    Scope() { ForkGate::enter(); }
    ~Scope() { ForkGate::leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Around a sleep inside a call at a point where the thread holds none of
  // SQLite's mutexes (its lock-wait callback): a fork may pass during the
  // sleep, and the call goes on only once that fork is done. Outside a
  // Scope it does nothing.
  class LockWait {
   public:
    LockWait() : stepped_(ForkGate::stepOut()) {}
    ~LockWait() {
      if (stepped_) ForkGate::stepIn();
    }
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

   private:
    const bool stepped_;
  };

  // For tests: the calls that were inside when the last fork went on, as the
  // child found them (the forking thread's own included); 0 in a process
  // that has not forked since it first used the gate.
  static int insideAtLastFork();
  // For tests: forks whose first wait ran out of its bound, in this process
  // and, copied, in its children.
  static int timedOutForks();

 private:
  static void enter();
  static void leave();
  static bool stepOut();
  static void stepIn();
};

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_FORKGATE_H_
