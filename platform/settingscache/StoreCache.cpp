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

using oxilsettingsdb::ChangeCheck;
using oxilsettingsdb::connectionsMayBreak;
using oxilsettingsdb::FullLoadReason;
using oxilsettingsdb::kSettingDbCannotOpen;
using oxilsettingsdb::kSettingDbOk;
using oxilsettingsdb::kSettingDbTooLarge;
using oxilsettingsdb::serversMayLag;
using oxilsettingsdb::SettingsStore;
using oxilsettingsdb::SharedChangeCheck;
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

std::chrono::seconds staleIfErrorFrom(const char* text, bool* malformed) {
  if (malformed != nullptr) *malformed = text != nullptr;
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultStaleIfError;
  errno = 0;
  char* end = nullptr;
  const unsigned long long seconds = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds > 0x7FFFFFFFull) return kDefaultStaleIfError;
  if (malformed != nullptr) *malformed = false;
  return std::chrono::seconds(static_cast<long long>(seconds));
}

// What warm lookups read without the turn: fixed once published, except
// the two atomics of a periodic record. Freed only after the readers that
// may hold it have left (ReaderSlots.h).
struct StoreCache::Warm {
  std::shared_ptr<const SettingsSnapshot> snapshot;
  std::string location;
  // Points into the connection: see SharedChangeCheck. Null: the record is
  // periodic, and one lookup asks the connection at most every
  // kConnectionCheckInterval.
  std::unique_ptr<SharedChangeCheck> check;
  std::chrono::nanoseconds locationInterval{0};
  FullLoadReason lastFullLoad = FullLoadReason::kNone;
  std::uint64_t fullLoads = 0;
  // Periodic records: the last connection check that verified the snapshot,
  // and whether a lookup has gone to make the next (written once per
  // interval, not per lookup).
  mutable std::atomic<CacheTime::rep> checkedAt{0};
  mutable std::atomic<bool> checking{false};
};

namespace {

// Where the connection stands; only the turn's holder reads and writes it.
enum class Link {
  kClosed,      // no connection
  kConnecting,  // a reopen still being made (StorePatience::kBrief)
  kOpen,        // connected; nothing marked for the snapshot on it
  kMarked,      // markState() was taken for the snapshot on it: the cheap check answers
  kSuspect,     // met an outage and may be broken: reopened before its next use
};

// What the last use of the store found.
enum class Standing {
  kFresh,   // verified the snapshot, or there is none
  kOutage,  // the store could not be asked
  kBehind,  // the store answered a version older than the snapshot's, of its epoch
};

}  // namespace

struct StoreCache::State {
  std::mutex mutex;
  std::condition_variable turnFree;

  // The record for warm lookups; only the turn's holder replaces it.
  std::atomic<Warm*> warm{nullptr};

  // Guarded by mutex. Only the turn's holder writes them, so it may read
  // them without the mutex.
  bool turnTaken = false;
  std::uint64_t turns = 0;         // turns taken so far; the holder's is the last
  std::uint64_t verifiedTurn = 0;  // the turn whose check or load verified `snapshot`
  int waiting = 0;                 // lookups waiting for the turn
  std::string location;            // what `store` and `snapshot` belong to
  std::shared_ptr<const SettingsSnapshot> snapshot;
  CacheTime verifiedAt{0};
  Standing standing = Standing::kFresh;
  std::uint64_t outageTurn = 0;  // the last turn that met an outage, or the store behind
  CacheTime retryAt{0};
  FullLoadReason lastFullLoad = FullLoadReason::kNone;
  std::uint64_t fullLoads = 0;

  // Used by the turn's holder alone. Atomic only so that a child after fork
  // takes it whatever the parent's threads were doing.
  std::atomic<SettingsStore*> store{nullptr};  // owned
  Link link = Link::kClosed;
  // `snapshot` was loaded on `store` from a store with the change log: the
  // next reload asks for the changes since `version` of `epoch`.
  bool logged = false;
  // `snapshot` is `version` of `epoch` (kept across reopens, for the check
  // that no load goes back in time).
  bool versioned = false;
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;
  // The history of the server `snapshot` was read from (kept across
  // reopens): a new connection to a server of the same history may go on
  // from `version` with the changes since.
  oxilsettingsdb::StoreHistory history;
  // Whole loads of the turn under way, published at its end.
  FullLoadReason loadReason = FullLoadReason::kNone;
  std::uint64_t loads = 0;
  // Reopens during an outage: how many failed in a row, and when the next
  // may be tried.
  unsigned reopenFailures = 0;
  CacheTime reopenAt{0};
  std::uint64_t seed = 0;

  void closeStore() {
    delete store.exchange(nullptr);
    link = Link::kClosed;
    logged = false;
  }
};

StoreCache::StoreCache(Opener open) : StoreCache(std::move(open), Options()) {}

StoreCache::StoreCache(Opener open, Options options)
    : open_(std::move(open)),
      options_(std::move(options)),
      id_(cachesMade.fetch_add(1, std::memory_order_relaxed) + 1),
      state_(new State) {
  std::uint64_t made = id_;
  state_->seed = static_cast<std::uint64_t>(coarseMonotonicNow().count()) ^
                 (static_cast<std::uint64_t>(getpid()) << 32) ^
                 reinterpret_cast<std::uintptr_t>(state_) ^ nextRandom(made);
}

StoreCache::~StoreCache() {
  if (state_ == nullptr) return;
  // No lookup is in flight on a cache being destroyed.
  delete state_->warm.exchange(nullptr);
  state_->closeStore();
  delete state_;
}

void StoreCache::abandonAfterFork() noexcept {
  forgetReadersAfterFork();
  if (state_ != nullptr) {
    SettingsStore* inherited = state_->store.exchange(nullptr);
    if (inherited != nullptr) inherited->abandonAfterFork();
  }
  // The old state's locks may be held by threads that do not exist here: it
  // is left as it is, and so is the inherited connection (and the record
  // that points into it).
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
  return Answer{
      state.snapshot,     true,           state.standing == Standing::kBehind, state.verifiedAt,
      state.lastFullLoad, state.fullLoads};
}

StoreCache::Answer StoreCache::freshAnswer(const State& state) const {
  return Answer{state.snapshot,     false,          false, state.verifiedAt,
                state.lastFullLoad, state.fullLoads};
}

void StoreCache::retire(Warm* warm) {
  if (warm == nullptr) return;
  waitForReaders(advanceReadEpoch());
  delete warm;
}

StoreCache::Answer StoreCache::current(std::string_view location) {
  ReadScope scope;
  if (!scope.entered()) return {};
  return answer(location, scope, false);
}

StoreCache::Answer StoreCache::current(std::string_view location, ReadScope& scope) {
  return answer(location, scope, true);
}

StoreCache::Answer StoreCache::answer(std::string_view location, ReadScope& scope, bool lend) {
  if (state_ == nullptr) return {};
  State& state = *state_;
  Answer out;
  // A lent answer holds the record until the scope ends; anything else
  // holds none from here on, and whatever comes next may wait.
  const bool warm = warmAnswer(state, location, scope, lend, out);
  if (warm && lend) return out;
  scope.park();
  if (warm) return out;
  return inTurn(state, location);
}

bool StoreCache::warmAnswer(State& state, std::string_view location, ReadScope& scope, bool lend,
                            Answer& out) {
  scope.hold();
  const Warm* warm = state.warm.load(std::memory_order_seq_cst);
  if (warm == nullptr || warm->location != location) return false;
  const CacheTime now = options_.clock();
  CacheTime at = now;
  if (warm->check) {
    if (!warm->check->unchanged()) return false;
    if (scope.due(now, warm->locationInterval) && !warm->check->sameLocation()) return false;
    scope.verified(id_, now);
  } else {
    at = CacheTime(warm->checkedAt.load(std::memory_order_acquire));
    if (now - at >= kConnectionCheckInterval) {
      // One lookup goes to ask the connection; the others answer from the
      // last check meanwhile, up to twice the interval.
      if (now - at >= 2 * kConnectionCheckInterval) return false;
      if (!warm->checking.load(std::memory_order_relaxed) && !warm->checking.exchange(true)) {
        return false;
      }
    }
  }
  // Lent: an alias that owns nothing, valid while the scope holds the record.
  out.snapshot = lend ? std::shared_ptr<const SettingsSnapshot>(
                            std::shared_ptr<const SettingsSnapshot>(), warm->snapshot.get())
                      : warm->snapshot;
  out.verifiedAt = at;
  out.lastFullLoad = warm->lastFullLoad;
  out.fullLoads = warm->fullLoads;
  return true;
}

StoreCache::Answer StoreCache::inTurn(State& state, std::string_view location) {
  std::unique_lock<std::mutex> lock(state.mutex);
  // Warm lookups verify without writing the state: their latest counts for
  // the stale bound.
  const CacheTime noted = latestVerification(id_);
  if (noted > state.verifiedAt) state.verifiedAt = noted;
  if (state.turnTaken) {
    // A turn taken after this lookup began checks for it too: its
    // verification is as fresh as one of this lookup's own.
    const std::uint64_t arrival = state.turns;
    const auto verifiedSince = [&] {
      return state.verifiedTurn > arrival && state.snapshot && location == state.location;
    };
    // The turn it waits for (or a later one) met an outage, or the store
    // behind: the store's bound is not waited out a second time, and the
    // answer is that turn's (stale when allowed, none otherwise).
    const auto outageSince = [&] { return state.outageTurn >= arrival; };
    const auto ready = [&] { return !state.turnTaken || verifiedSince() || outageSince(); };
    // While the store answers, the holder's result is this lookup's answer,
    // however long its reload takes. During an outage the holder is only
    // retrying, and the stale answer is the one to give.
    const bool retrying =
        state.standing != Standing::kFresh && staleAllowed(state, location, options_.clock());
    const auto start = std::chrono::steady_clock::now();
    ++state.waiting;
    const bool got = state.turnFree.wait_until(
        lock, start + (retrying ? options_.turnWaitForStale : options_.turnWaitBound), ready);
    --state.waiting;
    if (verifiedSince()) return freshAnswer(state);
    if (outageSince() || !got)
      return staleAllowed(state, location, options_.clock()) ? staleAnswer(state) : Answer{};
  }
  const CacheTime now = options_.clock();
  // During an outage one lookup per interval asks the store.
  const bool away = state.standing != Standing::kFresh;
  if (away && now < state.retryAt && staleAllowed(state, location, now)) {
    return staleAnswer(state);
  }
  state.turnTaken = true;
  const std::uint64_t turn = ++state.turns;
  // A retry while a stale answer is at hand waits briefly for the store.
  const bool brief = away && staleAllowed(state, location, now);
  lock.unlock();

  std::shared_ptr<const SettingsSnapshot> fresh;
  std::unique_ptr<Warm> next;
  bool keep = false;
  Outcome outcome;
  try {
    // A record that points into the connection is put out of reach before
    // the connection's next call.
    Warm* published = state.warm.load(std::memory_order_relaxed);
    if (published != nullptr && published->check) {
      state.warm.store(nullptr, std::memory_order_seq_cst);
      retire(published);
      published = nullptr;
    }
    state.loads = 0;
    const SettingsStore* before = state.store.load(std::memory_order_relaxed);
    outcome = useStore(state, location, brief, fresh);
    if (outcome == Outcome::kVerified) {
      if (published != nullptr && !fresh && published->location == location &&
          state.store.load(std::memory_order_relaxed) == before) {
        // A periodic check on the same connection that found nothing: the
        // record stands.
        published->checkedAt.store(now.count(), std::memory_order_release);
        published->checking.store(false, std::memory_order_release);
        keep = true;
      } else {
        next = warmAfter(state, location, now);
        if (next && fresh) next->snapshot = fresh;
      }
    }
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
  if (state.loads > 0) {
    state.fullLoads += state.loads;
    state.lastFullLoad = state.loadReason;
  }
  switch (outcome) {
    case Outcome::kVerified:
      if (fresh) state.snapshot = std::move(fresh);
      state.verifiedAt = now;
      state.verifiedTurn = turn;
      state.standing = Standing::kFresh;
      answer = freshAnswer(state);
      break;
    case Outcome::kOutage:
    case Outcome::kBehind: {
      const CacheTime after = options_.clock();
      state.standing = outcome == Outcome::kBehind ? Standing::kBehind : Standing::kOutage;
      state.outageTurn = turn;
      state.retryAt = after + options_.retryInterval;
      if (staleAllowed(state, location, after)) answer = staleAnswer(state);
      break;
    }
    case Outcome::kFailed:
      state.snapshot.reset();
      state.versioned = false;
      state.standing = Standing::kFresh;
      break;
  }
  if (next) {
    next->lastFullLoad = state.lastFullLoad;
    next->fullLoads = state.fullLoads;
    if (!next->snapshot) next->snapshot = state.snapshot;
  }
  Warm* old = keep ? nullptr : state.warm.exchange(next.release(), std::memory_order_seq_cst);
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
  retire(old);
  return answer;
}

std::unique_ptr<StoreCache::Warm> StoreCache::warmAfter(State& state, std::string_view location,
                                                        CacheTime now) {
  SettingsStore* store = state.store.load(std::memory_order_relaxed);
  if (store == nullptr || state.link != Link::kMarked) return nullptr;
  std::unique_ptr<SharedChangeCheck> check = store->sharedChangeCheck();
  const ChangeCheck kind = store->changeCheck();
  if (!check && kind != ChangeCheck::kNotices && kind != ChangeCheck::kVersionPoll) return nullptr;
  std::unique_ptr<Warm> warm(new (std::nothrow) Warm);
  if (!warm) return nullptr;
  warm->location.assign(location.data(), location.size());
  if (check) warm->locationInterval = check->locationInterval();
  warm->check = std::move(check);
  warm->checkedAt.store(now.count(), std::memory_order_relaxed);
  return warm;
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
    state.versioned = false;
    state.history = {};
    state.standing = Standing::kFresh;
    state.reopenFailures = 0;
  }
  if (store != nullptr && state.link == Link::kConnecting) {
    // A reopen begun before goes on.
    store->setPatience(brief ? StorePatience::kBrief : StorePatience::kBounded);
    return attempted(state, load(state, location, fresh));
  }
  if (store != nullptr && state.link != Link::kSuspect) {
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
  if (outcome == Outcome::kOutage && store != nullptr && store->connecting()) {
    state.link = Link::kConnecting;
    return outcome;
  }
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
    if (store != nullptr && store->connecting()) {
      state.link = Link::kConnecting;
    } else if (store != nullptr && connectionsMayBreak(std::string(location))) {
      state.link = Link::kSuspect;
    }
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
  state.link = Link::kOpen;
  state.store.load(std::memory_order_relaxed)
      ->setPatience(brief ? StorePatience::kBrief : StorePatience::kBounded);
  return load(state, location, fresh);
}

StoreCache::Outcome StoreCache::load(State& state, std::string_view location,
                                     std::shared_ptr<const SettingsSnapshot>& fresh) {
  SettingsStore& store = *state.store.load(std::memory_order_relaxed);
  if (state.link == Link::kMarked && state.snapshot) {
    bool changed = true;
    const int code = store.changedSinceMark(changed);
    if (code != kSettingDbOk) return failed(state, location, code);
    // A store behind the snapshot stays behind until it changes.
    if (!changed) {
      return state.standing == Standing::kBehind ? Outcome::kBehind : Outcome::kVerified;
    }
  }
  // The mark comes first, outside the read: a commit between the two can
  // only cause a needless reload later, never a missed one.
  state.link = Link::kOpen;
  int code = store.markState();
  if (code != kSettingDbOk) return failed(state, location, code);
  // Changes onto a snapshot loaded on this connection, or after a reopen
  // onto one read from a server that says the same history: where servers
  // can lag, a version names the same state on each along one history
  // (checked below). Otherwise, after a reopen, nothing vouches for that.
  const bool onThisConnection = state.logged;
  const bool vouched = onThisConnection || (state.versioned && state.history.known() &&
                                            serversMayLag(std::string(location)));
  const bool changes = vouched && state.snapshot && state.snapshot->takesChanges();
  state.logged = false;
  StoreLoad got;
  std::shared_ptr<const SettingsSnapshot> loaded;
  bool whole = false;
  try {
    SnapshotRows rows(options_.loadBound);
    code = changes ? store.loadChangesSince(state.epoch, state.version, rows, got)
                   : store.loadAll(rows, got);
    if (code != kSettingDbOk) return failed(state, location, code);
    // A server of another history than the snapshot's: its change set may
    // not fit, the whole tree does.
    const bool otherHistory =
        changes && !onThisConnection && !got.full && got.history != state.history;
    // What a whole load gives is the whole tree, whatever it says.
    whole = got.full || !changes || otherHistory;
    if (otherHistory) {
      SnapshotRows all(options_.loadBound);
      code = store.loadAll(all, got);
      if (code != kSettingDbOk) return failed(state, location, code);
      got.reason = FullLoadReason::kReopen;
      loaded = SettingsSnapshot::build(all);
    } else if (whole) {
      loaded = SettingsSnapshot::build(rows);
    } else if (rows.rows() > 0) {
      loaded = state.snapshot->applied(rows);
      if (!loaded) {
        // A set this snapshot cannot take: the whole tree, as of now.
        SnapshotRows all(options_.loadBound);
        code = store.loadAll(all, got);
        if (code != kSettingDbOk) return failed(state, location, code);
        loaded = SettingsSnapshot::build(all);
        whole = true;
      }
    }
  } catch (const std::length_error&) {
    return failed(state, location, kSettingDbTooLarge);
  }
  // A version below the snapshot's, of its epoch: the server reached is
  // behind what this cache answered (a standby's replay, a reopen onto one).
  // Not taken; changes are still asked from the snapshot's version. On a
  // store that no server can lag, the older state is the store's own.
  // Nor is a server of an older history than the snapshot's (a standby of
  // the old primary after a promotion), whatever its version; one of a
  // later history (the promoted server) is taken, its version even lower.
  if (got.logged && state.versioned && state.snapshot && serversMayLag(std::string(location)) &&
      (got.history.olderThan(state.history) ||
       (got.epoch == state.epoch && got.version < state.version &&
        !state.history.olderThan(got.history)))) {
    state.logged = onThisConnection && changes;
    state.link = Link::kMarked;
    return Outcome::kBehind;
  }
  if (whole) {
    // Why it was whole: the first load, a store without the log, a new
    // connection, or the store's own reason.
    ++state.loads;
    if (!state.snapshot) {
      state.loadReason = FullLoadReason::kAsked;
    } else if (!got.logged) {
      state.loadReason = FullLoadReason::kNoLog;
    } else if (!changes) {
      state.loadReason = onThisConnection ? FullLoadReason::kAsked : FullLoadReason::kReopen;
    } else {
      state.loadReason = got.reason == FullLoadReason::kNone ? FullLoadReason::kAsked : got.reason;
    }
  }
  fresh = std::move(loaded);
  state.logged = got.logged;
  state.versioned = got.logged;
  state.epoch = got.epoch;
  state.version = got.version;
  state.history = got.history;
  state.link = Link::kMarked;
  return Outcome::kVerified;
}

}  // namespace oxilsettingscache
