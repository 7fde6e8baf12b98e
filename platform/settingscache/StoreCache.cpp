#include "StoreCache.h"

#include <time.h>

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

#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"

namespace OxilSetting::cache {
namespace {

// Ends the store's read transaction on every way out.
class ReadTransaction {
 public:
  explicit ReadTransaction(SettingsStore& store) : store_(store), code_(store.beginRead()) {}
  ~ReadTransaction() {
    if (code_ == kSettingDbOk) store_.endRead();
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  int code() const { return code_; }

 private:
  SettingsStore& store_;
  const int code_;
};

bool isPostgres(std::string_view location) {
  return storeBackendOf(std::string(location)) == StoreBackend::kPostgres;
}

// Whether `code` means the store is away for now rather than gone or wrong.
bool isOutage(int code, std::string_view location) {
  if (code == kSettingDbQueryFailed) return true;
  // An SQLite file that cannot be opened was deleted or made unreadable: that
  // is the operator's answer, not an outage. A server that cannot be reached
  // is.
  return code == kSettingDbCannotOpen && isPostgres(location);
}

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
  bool outage = false;  // the last use of the store met an outage
  CacheTime retryAt{0};

  // Used by the turn's holder alone. Atomic only so that a child after fork
  // takes it whatever the parent's threads were doing.
  std::atomic<SettingsStore*> store{nullptr};  // owned
  bool marked = false;                         // markState() was taken for `snapshot` on `store`
  bool suspect = false;  // `store` met an outage: reopened before its next use

  void closeStore() {
    delete store.exchange(nullptr);
    marked = false;
    suspect = false;
  }
};

StoreCache::StoreCache(Opener open) : StoreCache(std::move(open), Options()) {}

StoreCache::StoreCache(Opener open, Options options)
    : open_(std::move(open)), options_(std::move(options)), state_(new State) {}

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
    const auto ready = [&] { return !state.turnTaken || verifiedSince(); };
    const auto start = std::chrono::steady_clock::now();
    ++state.waiting;
    bool got = state.turnFree.wait_until(lock, start + options_.turnWaitForStale, ready);
    if (!got && !staleAllowed(state, location, options_.clock())) {
      got = state.turnFree.wait_until(lock, start + options_.turnWaitBound, ready);
    }
    --state.waiting;
    if (verifiedSince()) return Answer{state.snapshot, false, state.verifiedAt};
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
  lock.unlock();

  std::shared_ptr<const SettingsSnapshot> fresh;
  Outcome outcome;
  try {
    outcome = useStore(state, location, fresh);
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
  // After a verification every waiter may answer; otherwise one takes the
  // turn next.
  if (waiters) {
    if (outcome == Outcome::kVerified) {
      state.turnFree.notify_all();
    } else {
      state.turnFree.notify_one();
    }
  }
  return answer;
}

StoreCache::Outcome StoreCache::useStore(State& state, std::string_view location,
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
  }
  if (store != nullptr && !state.suspect) {
    const Outcome outcome = load(state, location, fresh);
    // A PostgreSQL connection that served before and fails now may only be
    // broken (a server restarted, a database made anew): a fresh one is
    // tried at once. An SQLite connection does not break that way; trying
    // again would only wait out the same lock a second time.
    if (outcome != Outcome::kOutage || !isPostgres(location)) return outcome;
  }
  return reopenAndLoad(state, location, fresh);
}

StoreCache::Outcome StoreCache::failed(State& state, std::string_view location, int code) {
  if (isOutage(code, location)) {
    state.suspect = state.store.load(std::memory_order_relaxed) != nullptr;
    return Outcome::kOutage;
  }
  state.closeStore();
  return Outcome::kFailed;
}

StoreCache::Outcome StoreCache::reopenAndLoad(State& state, std::string_view location,
                                              std::shared_ptr<const SettingsSnapshot>& fresh) {
  std::unique_ptr<SettingsStore> opened;
  const int code = open_(std::string(location), opened);
  // On an outage the old connection, if any, stays open (unused) until one
  // opens: the process's descriptors do not come and go with the outage.
  if (code != kSettingDbOk || !opened) {
    return failed(state, location, code != kSettingDbOk ? code : kSettingDbCannotOpen);
  }
  state.closeStore();
  state.store.store(opened.release(), std::memory_order_relaxed);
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
  std::list<SimGroup> groups;
  if (code == kSettingDbOk) {
    const ReadTransaction read(store);
    code = read.code();
    if (code == kSettingDbOk) code = store.selectAll(groups);
  }
  if (code != kSettingDbOk) return failed(state, location, code);
  try {
    fresh = std::make_shared<const SettingsSnapshot>(groups);
  } catch (const std::length_error&) {
    return failed(state, location, kSettingDbTooLarge);
  }
  state.marked = true;
  return Outcome::kVerified;
}

}  // namespace OxilSetting::cache
