#include "StoreCache.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "SnapshotRows.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingscache {

using oxilsettingsdb::connectionsMayBreak;
using oxilsettingsdb::kSettingDbCannotOpen;
using oxilsettingsdb::kSettingDbOk;
using oxilsettingsdb::kSettingDbTooLarge;
using oxilsettingsdb::SettingsStore;
using oxilsettingsdb::StoreLoad;
using oxilsettingsdb::StorePatience;
using oxilsettingsdb::transientFailure;
namespace {

// splitmix64: the jitter of reopens, seeded per process and cache.
std::uint64_t nextRandom(std::uint64_t& seed) {
  std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Counts the caches made in this process, so that one made where the last
// one was freed, within one tick of the coarse clock, draws other times.
std::atomic<std::uint64_t> cachesMade{0};

}  // namespace

CacheTime coarseMonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::seconds staleIfErrorFrom(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultStaleIfError;
  errno = 0;
  char* end = nullptr;
  const unsigned long long seconds = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds > 0x7FFFFFFFull) return kDefaultStaleIfError;
  return std::chrono::seconds(static_cast<long long>(seconds));
}

struct StoreCache::State {
  std::mutex mutex;
  std::condition_variable turnFree;

  // Guarded by mutex. Only the turn's holder writes them, so it may read
  // them without the mutex.
  bool turnTaken = false;
  std::uint64_t turns = 0;         // turns taken so far; the holder's is the last
  std::uint64_t verifiedTurn = 0;  // the turn whose check or load verified `snapshot`
  int waiting = 0;                 // lookups waiting for the turn
  std::string location;            // what `store` and `snapshot` belong to
  std::shared_ptr<const SettingsSnapshot> snapshot;
  CacheTime verifiedAt{0};
  bool outage = false;           // the last use of the store met an outage
  std::uint64_t outageTurn = 0;  // the last turn that met one
  CacheTime retryAt{0};

  // Used by the turn's holder alone. Atomic only so that a child after fork
  // takes it whatever the parent's threads were doing.
  std::atomic<SettingsStore*> store{nullptr};  // owned
  bool marked = false;                         // markState() was taken for `snapshot` on `store`
  bool suspect = false;  // `store` met an outage: reopened before its next use
  bool attempt = false;  // `store` is a reopen still being connected
  // `snapshot` was loaded on `store` from a store with the change log, at
  // `version` of `epoch`: the next reload asks for the changes since.
  bool logged = false;
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;
  // Reopens during an outage: how many failed in a row, and when the next
  // may be tried.
  unsigned reopenFailures = 0;
  CacheTime reopenAt{0};
  std::uint64_t seed = 0;

  void closeStore() {
    delete store.exchange(nullptr);
    marked = false;
    suspect = false;
    attempt = false;
    logged = false;
  }
};

StoreCache::StoreCache(Opener open) : StoreCache(std::move(open), Options()) {}

StoreCache::StoreCache(Opener open, Options options)
    : open_(std::move(open)), options_(std::move(options)), state_(new State) {
  std::uint64_t made = cachesMade.fetch_add(1, std::memory_order_relaxed);
  state_->seed = static_cast<std::uint64_t>(coarseMonotonicNow().count()) ^
                 (static_cast<std::uint64_t>(getpid()) << 32) ^
                 reinterpret_cast<std::uintptr_t>(state_) ^ nextRandom(made);
}

StoreCache::~StoreCache() {
  if (state_ == nullptr) return;
  state_->closeStore();
  delete state_;
}

void StoreCache::abandonAfterFork() noexcept {
  if (state_ != nullptr) {
    SettingsStore* inherited = state_->store.exchange(nullptr);
    if (inherited != nullptr) inherited->abandonAfterFork();
  }
  // The old state's locks may be held by threads that do not exist here: it
  // is left as it is, and so is the inherited connection.
  state_ = new (std::nothrow) State;
}

bool StoreCache::staleAllowed(const State& state, std::string_view location, CacheTime now) const {
  return options_.staleIfError.count() > 0 && state.snapshot && location == state.location &&
         now - state.verifiedAt <= options_.staleIfError;
}

int StoreCache::waitingForTurn() const {
  if (state_ == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiting;
}

StoreCache::Answer StoreCache::staleAnswer(const State& state) const {
  return Answer{state.snapshot, true, state.verifiedAt};
}

StoreCache::Answer StoreCache::current(std::string_view location) {
  if (state_ == nullptr) return {};
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.turnTaken) {
    // A turn taken after this lookup began checks for it too: its
    // verification is as fresh as one of this lookup's own.
    const std::uint64_t arrival = state.turns;
    const auto verifiedSince = [&] {
      return state.verifiedTurn > arrival && state.snapshot && location == state.location;
    };
    // The turn it waits for (or a later one) met an outage: the store's
    // bound is not waited out a second time.
    const auto outageSince = [&] {
      return state.outageTurn >= arrival && staleAllowed(state, location, options_.clock());
    };
    const auto ready = [&] { return !state.turnTaken || verifiedSince() || outageSince(); };
    // While the store answers, the holder's result is this lookup's answer,
    // however long its reload takes. During an outage the holder is only
    // retrying, and the stale answer is the one to give.
    const bool retrying = state.outage && staleAllowed(state, location, options_.clock());
    const auto start = std::chrono::steady_clock::now();
    ++state.waiting;
    const bool got = state.turnFree.wait_until(
        lock, start + (retrying ? options_.turnWaitForStale : options_.turnWaitBound), ready);
    --state.waiting;
    if (verifiedSince()) return Answer{state.snapshot, false, state.verifiedAt};
    if (outageSince()) return staleAnswer(state);
    if (!got)
      return staleAllowed(state, location, options_.clock()) ? staleAnswer(state) : Answer{};
  }
  const CacheTime now = options_.clock();
  // During an outage one lookup per interval asks the store.
  if (state.outage && now < state.retryAt && staleAllowed(state, location, now)) {
    return staleAnswer(state);
  }
  state.turnTaken = true;
  const std::uint64_t turn = ++state.turns;
  // A retry while a stale answer is at hand waits briefly for the store.
  const bool brief = state.outage && staleAllowed(state, location, now);
  lock.unlock();

  std::shared_ptr<const SettingsSnapshot> fresh;
  Outcome outcome;
  try {
    outcome = useStore(state, location, brief, fresh);
  } catch (...) {
    // std::bad_alloc: the turn goes back, the state stays as it was.
    lock.lock();
    state.turnTaken = false;
    lock.unlock();
    state.turnFree.notify_one();
    throw;
  }

  Answer answer;
  lock.lock();
  switch (outcome) {
    case Outcome::kVerified:
      if (fresh) state.snapshot = std::move(fresh);
      state.verifiedAt = now;
      state.verifiedTurn = turn;
      state.outage = false;
      answer = Answer{state.snapshot, false, now};
      break;
    case Outcome::kOutage: {
      const CacheTime after = options_.clock();
      state.outage = true;
      state.outageTurn = turn;
      state.retryAt = after + options_.retryInterval;
      if (staleAllowed(state, location, after)) answer = staleAnswer(state);
      break;
    }
    case Outcome::kFailed:
      state.snapshot.reset();
      state.outage = false;
      break;
  }
  state.turnTaken = false;
  const bool waiters = state.waiting > 0;
  lock.unlock();
  // After a verification every waiter may answer, and after an outage every
  // waiter that may answer stale; otherwise one takes the turn next.
  if (waiters) {
    if (outcome != Outcome::kFailed) {
      state.turnFree.notify_all();
    } else {
      state.turnFree.notify_one();
    }
  }
  return answer;
}

StoreCache::Outcome StoreCache::useStore(State& state, std::string_view location, bool brief,
                                         std::shared_ptr<const SettingsSnapshot>& fresh) {
  if (location.empty()) {
    state.closeStore();
    return Outcome::kFailed;
  }
  SettingsStore* store = state.store.load(std::memory_order_relaxed);
  if (store != nullptr && (location != state.location || store->locationReplaced())) {
    state.closeStore();
    store = nullptr;
  }
  if (location != state.location) {
    // Nothing of another store counts here, stale or not.
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.location.assign(location.data(), location.size());
    state.snapshot.reset();
    state.outage = false;
    state.reopenFailures = 0;
  }
  if (store != nullptr && state.attempt) {
    // A reopen begun before goes on.
    store->setPatience(brief ? StorePatience::kBrief : StorePatience::kBounded);
    return attempted(state, load(state, location, fresh));
  }
  if (store != nullptr && !state.suspect) {
    store->setPatience(brief ? StorePatience::kBrief : StorePatience::kBounded);
    const Outcome outcome = load(state, location, fresh);
    // A connection that served before and fails now may only be broken: a
    // fresh one is tried at once where the backend says that can help.
    if (outcome != Outcome::kOutage || !connectionsMayBreak(std::string(location))) return outcome;
    // The lookups waiting meanwhile need not wait for the fresh connection.
    {
      const std::lock_guard<std::mutex> lock(state.mutex);
      state.outageTurn = state.turns;
    }
    state.turnFree.notify_all();
    const CacheTime now = options_.clock();
    if (options_.firstReopenSpread.count() > 0 && staleAllowed(state, location, now)) {
      const auto spread = static_cast<std::uint64_t>(
          std::chrono::duration_cast<CacheTime>(options_.firstReopenSpread).count());
      state.reopenAt =
          now + CacheTime(static_cast<CacheTime::rep>(nextRandom(state.seed) % spread));
      return Outcome::kOutage;
    }
  }
  // While a stale answer is at hand reopens are spaced out (see
  // reopenDelay()): a failed one costs a connect, and a brief one goes on
  // above until it is made or fails.
  if (brief && options_.clock() < state.reopenAt) return Outcome::kOutage;
  return attempted(state, reopenAndLoad(state, location, brief, fresh));
}

StoreCache::Outcome StoreCache::attempted(State& state, Outcome outcome) {
  SettingsStore* store = state.store.load(std::memory_order_relaxed);
  state.attempt = outcome == Outcome::kOutage && store != nullptr && store->connecting();
  if (state.attempt) return outcome;
  if (outcome == Outcome::kOutage) {
    state.reopenAt = options_.clock() + reopenDelay(state);
    ++state.reopenFailures;
  } else {
    state.reopenFailures = 0;
  }
  return outcome;
}

CacheTime StoreCache::reopenDelay(State& state) const {
  // Doubling from the retry interval up to kReopenBackoffBound, and a random
  // point in the upper half of that, so that hosts that lost one server
  // together come back spread out.
  CacheTime delay = options_.retryInterval;
  for (unsigned i = 0; i < state.reopenFailures && delay < options_.reopenBackoffBound; ++i) {
    delay *= 2;
  }
  if (delay > options_.reopenBackoffBound) delay = options_.reopenBackoffBound;
  const auto half = static_cast<std::uint64_t>(delay.count() / 2);
  if (half == 0) return delay;
  return CacheTime(static_cast<CacheTime::rep>(half + nextRandom(state.seed) % (half + 1)));
}

StoreCache::Outcome StoreCache::failed(State& state, std::string_view location, int code) {
  if (transientFailure(std::string(location), code)) {
    // A connection that cannot break is asked again as it is. One still
    // being connected is not broken either.
    const SettingsStore* store = state.store.load(std::memory_order_relaxed);
    state.suspect =
        connectionsMayBreak(std::string(location)) && store != nullptr && !store->connecting();
    return Outcome::kOutage;
  }
  state.closeStore();
  return Outcome::kFailed;
}

StoreCache::Outcome StoreCache::reopenAndLoad(State& state, std::string_view location, bool brief,
                                              std::shared_ptr<const SettingsSnapshot>& fresh) {
  std::unique_ptr<SettingsStore> opened;
  const Opener& open = brief && options_.briefOpen ? options_.briefOpen : open_;
  const int code = open(std::string(location), opened);
  // On an outage the old connection, if any, stays open (unused) until one
  // opens: the process's descriptors do not come and go with the outage.
  if (code != kSettingDbOk || !opened) {
    return failed(state, location, code != kSettingDbOk ? code : kSettingDbCannotOpen);
  }
  state.closeStore();
  state.store.store(opened.release(), std::memory_order_relaxed);
  state.store.load(std::memory_order_relaxed)
      ->setPatience(brief ? StorePatience::kBrief : StorePatience::kBounded);
  return load(state, location, fresh);
}

StoreCache::Outcome StoreCache::load(State& state, std::string_view location,
                                     std::shared_ptr<const SettingsSnapshot>& fresh) {
  SettingsStore& store = *state.store.load(std::memory_order_relaxed);
  if (state.marked && state.snapshot) {
    bool changed = true;
    const int code = store.changedSinceMark(changed);
    if (code != kSettingDbOk) return failed(state, location, code);
    if (!changed) return Outcome::kVerified;
  }
  // The mark comes first, outside the read: a commit between the two can
  // only cause a needless reload later, never a missed one.
  state.marked = false;
  int code = store.markState();
  if (code != kSettingDbOk) return failed(state, location, code);
  // Changes only onto a snapshot loaded on this connection: after a reopen
  // nothing vouches that the versions still name the same states.
  const bool changes = state.logged && state.snapshot && state.snapshot->takesChanges();
  state.logged = false;
  StoreLoad got;
  try {
    SnapshotRows rows(options_.loadBound);
    code = changes ? store.loadChangesSince(state.epoch, state.version, rows, got)
                   : store.loadAll(rows, got);
    if (code != kSettingDbOk) return failed(state, location, code);
    // What a whole load gives is the whole tree, whatever it says.
    if (got.full || !changes) {
      fresh = SettingsSnapshot::build(rows);
    } else if (rows.rows() > 0) {
      fresh = state.snapshot->applied(rows);
      if (!fresh) {
        // A set this snapshot cannot take: the whole tree, as of now.
        SnapshotRows all(options_.loadBound);
        code = store.loadAll(all, got);
        if (code != kSettingDbOk) return failed(state, location, code);
        fresh = SettingsSnapshot::build(all);
      }
    }
  } catch (const std::length_error&) {
    return failed(state, location, kSettingDbTooLarge);
  }
  state.logged = got.logged;
  state.epoch = got.epoch;
  state.version = got.version;
  state.marked = true;
  return Outcome::kVerified;
}

}  // namespace oxilsettingscache
