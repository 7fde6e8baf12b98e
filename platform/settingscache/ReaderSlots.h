#ifndef OXIL_SETTINGSCACHE_READERSLOTS_H_
#define OXIL_SETTINGSCACHE_READERSLOTS_H_

// Marks of the lookups in flight, one cache line per thread, so that a warm
// lookup writes no memory that another thread's lookup writes, and yet the
// code that frees what lookups read (a reload, the unload) knows when no
// lookup can still be reading it.
//
// Each thread that looks up keeps a slot of its own: a line of a list that
// only grows and is never freed (so a thread that ends after the library's
// state is gone, or after dlclose, leaves nothing to run: the thread-local
// part is a plain pointer, without a destructor). A lookup claims its
// thread's slot with one compare-and-swap on that line and frees it at its
// end; a slot that its thread no longer uses (the thread ended) is taken
// over by a new thread, so the list grows with the threads that look up at
// once, not with every thread that ever did.
//
// Epochs: a lookup that reads a record published for warm lookups first
// holds the current epoch (hold()), then loads the record's pointer. Whoever
// unpublishes a record advances the epoch and waits (waitForReaders()) until
// no slot holds an older one; then no lookup reads the record any more and
// it may be freed, and what it points into (a connection's shared memory)
// may change. A lookup that goes on to wait for anything parks first
// (park()): it holds no record then, so a waiter never blocks the code it
// waits for.
//
// Cost of a warm lookup: the compare-and-swap that claims the slot, one
// sequentially consistent store of the epoch, one release store at the end,
// all on the thread's own line, and a load of the shared epoch, which only
// an unpublish writes.

#include <chrono>
#include <cstdint>

namespace oxilsettingscache {

struct ReaderSlot;

// A lookup in flight on this thread. Scopes nest on a thread; only the
// outermost claims and frees the slot.
class ReadScope {
 public:
  ReadScope() noexcept;
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  // False when no slot could be had (out of memory): nothing is in flight,
  // and the lookup is not to be answered.
  bool entered() const { return slot_ != nullptr; }

  // Holds the current epoch: records loaded from now on stay valid until
  // park() or the scope's end.
  void hold() noexcept;
  // Holds no record any more (still in flight).
  void park() noexcept;

  // Whether this thread last looked at something more than `interval` ago
  // (a clock reading of its own, kept in its slot), and if so notes `now`.
  bool due(std::chrono::nanoseconds now, std::chrono::nanoseconds interval) noexcept;
  // Notes that this thread verified cache `cache`'s snapshot at `now`, for
  // latestVerification().
  void verified(std::uint64_t cache, std::chrono::nanoseconds now) noexcept;

 private:
  ReaderSlot* slot_;
  bool outer_;
};

// Advances the epoch after a record was unpublished, and returns the new
// one, for waitForReaders().
std::uint64_t advanceReadEpoch() noexcept;
// Waits (yielding) until no lookup holds an epoch below `epoch`. The
// caller's own slot must be parked or free.
void waitForReaders(std::uint64_t epoch) noexcept;

// Whether a lookup is in flight on a thread other than the caller's. With
// a flag that new lookups read after they entered (sequentially consistent
// on both sides): once it is set and this says false, no lookup that could
// miss the flag is in flight.
bool lookupsInFlight() noexcept;

// The latest verification that any thread noted for `cache` (0: none).
// A slot taken over by another thread loses its note: the answer may be
// older than the latest, never newer.
std::chrono::nanoseconds latestVerification(std::uint64_t cache) noexcept;

// For tests: the slots made so far in this process.
int readerSlotsMade() noexcept;

// In a child process after fork(), while it has one thread: the lookups
// of the parent's other threads are not in flight here.
void forgetReadersAfterFork() noexcept;

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_READERSLOTS_H_
