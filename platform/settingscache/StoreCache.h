#ifndef OXIL_SETTINGSCACHE_STORECACHE_H_
#define OXIL_SETTINGSCACHE_STORECACHE_H_

// The settings cache's contract with its host, store by store.
//
// Freshness (with the store answering): a lookup that begins after a commit
// has returned never answers a state older than it, whatever the threads:
// one that meets another lookup's reload waits for that reload's result (see
// Waits).
// - SQLite: strict. The next lookup after another process's commit returns
//   sees it. A store file replaced (rename over the path, a copy restored in
//   place) or deleted is seen at most 8 ms after the change (a stat every
//   kSqliteIdentityCheckInterval on the coarse clock, see SqliteStore.h). A
//   writer's open transaction does not fail lookups: the change check takes
//   no lock, and they answer from the last commit.
// - PostgreSQL: eventual within the delivery of the store's change notice;
//   OXIL_SETTINGS_FRESHNESS=strict makes every lookup ask the version row
//   (one round trip), and then the next lookup after a commit sees it (see
//   PgStore.h).
//
// Reloads: on the connection that loaded the snapshot, from a store that
// keeps the change log, a reload asks for the changes since the snapshot's
// version and applies them (SettingsSnapshot::applied()); otherwise, and
// after every reopen, it loads the whole tree. A load holds at most
// Options::loadBound (kSnapshotLoadBound); past it the store counts as too
// large.
//
// Stale-if-error: when the store cannot be read (a read failure, a lock wait
// past its bound, a broken or unreachable PostgreSQL server) a lookup answers
// from the last snapshot this cache verified (a change check or a load that
// succeeded), for at most OXIL_SETTINGS_STALE_IF_ERROR seconds since that
// verification (a decimal number of seconds, read once at first use; default
// 300; 0 turns it off, so that such a lookup fails; anything else, such as
// "", "-1", "5s" or a number over 2^31, means the default). While answering
// stale the store is tried again at most once per kOutageRetryInterval, by
// one lookup, with StorePatience::kBrief; the others answer at once. An
// SQLite connection is asked again as it is; a PostgreSQL connection that
// met the outage is reopened, at most once per reopen interval: doubling from
// kOutageRetryInterval up to kReopenBackoffBound, each at a random point of
// the upper half of its interval. Such a reopen only begins the connect
// (Options::briefOpen): the retries that follow go on with it, each waiting
// kBriefStoreWaitMilliseconds at most, until it is made or its connect deadline passed,
// which counts as a failed reopen. Once the store answers, that lookup
// verifies and reloads as usual, and a change committed during the outage is
// seen by then. Not an outage: an SQLite store file that is missing or
// cannot be opened, a file or database that is not a settings store, a store
// over the load bound, an unset location. Those drop the snapshot and fail
// at once. A deletion during an outage is seen at the next retry.
//
// Warm lookups: while the store is unchanged a lookup uses no lock and
// writes nothing that another thread's lookup writes (see ReaderSlots.h).
// A verification publishes a record of the snapshot with the store's shared
// check (SettingsStore::sharedChangeCheck()); every thread runs that check
// itself: the WAL index or the file's header, and each thread a stat of the
// path at most every 4 ms (the store's identity interval), so SQLite's
// freshness stays as above. A store whose check needs the connection
// (PostgreSQL's change notices, a standby's poll) gets a record too, checked
// on the connection by one lookup at most every kConnectionCheckInterval,
// while the others answer from it: a notice that has arrived is seen by
// every lookup that begins twice that interval (and one step of the coarse
// clock) after it, 12 ms at most. Other checks (strict mode, the version
// query, the data_version fallback) take the turn at every lookup. A
// lookup that finds the record changed, gone or due for the connection
// goes on as below.
//
// Behind the snapshot: a load that comes back at a version below the
// snapshot's, of the same epoch (a server whose replay is behind what this
// host already answered, FullLoadReason::kAheadOfStore, or a whole load
// after a reopen), is not taken: the cache answers what it holds, as
// stale-if-error does (and within its bound), with Answer::behind set, and
// the store is asked again once it changes, as during an outage. Only where
// a server can lag (serversMayLag(): PostgreSQL); an SQLite file at an older
// version was put back there (a copy restored without a renew), and the
// cache takes it as the store's state.
//
// Waits: one lookup at a time uses the store (holds the "store turn"). The
// first lookup that meets an outage waits for the store at most the
// backend's own bounds (SQLite: kSqliteLockWait, 2 s, for a lock; PostgreSQL:
// OXIL_SETTINGS_PG_TIMEOUT, default 10 s, per connect and per statement, see
// PgConnection.h); on a PostgreSQL connection that served before, the same
// lookup tries one fresh connection at once (a restarted server), so it may
// pay the bound twice. Retries during the outage wait kBriefStoreWaitMilliseconds for the
// store, a reopen too (without Options::briefOpen a reopen waits as long as
// the connect takes).
// Another lookup waits for the turn's result up to kTurnWaitBound in all: a
// check or load that verifies the snapshot in a turn taken after it began is
// its answer (that check is as fresh as its own would be); a turn that met
// an outage after it began gives it the stale answer at once, when allowed,
// and otherwise none (a failed connect answers its waiters at once: none
// connects for its own bound after it).
// During an outage, with a stale answer allowed, it waits for another's retry
// at most kTurnWaitForStale. No store I/O happens under the state mutex,
// which guards the shared state. A turn unpublishes the warm record before
// it uses the connection, and waits for the warm lookups that may still read
// it (nanoseconds each), since the record points into the connection.
//
// fork(): the child starts with a fresh state (abandonAfterFork()); the
// connection inherited from the parent is released without a word on it and
// leaked, and the child's next lookup opens its own. The parent is untouched.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ReaderSlots.h"
#include "SettingsSnapshot.h"
#include "SnapshotRows.h"
#include "settingscache/CacheTuning.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingscache {

// A monotonic clock reading: time since an arbitrary start.
using CacheTime = std::chrono::nanoseconds;
using CacheClock = std::function<CacheTime()>;

// CLOCK_MONOTONIC_COARSE: a few nanoseconds a reading, a few ms resolution.
CacheTime coarseMonotonicNow();

// During an outage, how long a lookup waits for another lookup's retry
// before it answers stale (when it may).
inline constexpr std::chrono::milliseconds kTurnWaitForStale{20};
// How long a lookup waits for the turn in all: longer than a reload takes
// within the store's default bounds (a PostgreSQL connect and a statement of
// 10 s each), so that it gives up only on a store past them.
inline constexpr std::chrono::milliseconds kTurnWaitBound{25000};
// How often, at most, the store is asked again while answers are stale.
inline constexpr std::chrono::milliseconds kOutageRetryInterval{250};
// The longest spacing of reopens during an outage.
inline constexpr std::chrono::milliseconds kReopenBackoffBound{30000};
// How often at most one lookup asks a connection whose change check needs
// it (PostgreSQL's notices) while the others answer from the last check.
inline constexpr std::chrono::milliseconds kConnectionCheckInterval{4};
// The spread of the first reopen after a served connection broke, as the
// settings cache's own instance has it (Options::firstReopenSpread).
inline constexpr std::chrono::milliseconds kFirstReopenSpread{2000};

// staleIfErrorFrom(), the bound that a value of OXIL_SETTINGS_STALE_IF_ERROR
// gives: settingscache/CacheTuning.h.

// Keeps one connection to the settings store and the snapshot last loaded
// through it, and hands out that snapshot for as long as the store is
// unchanged (see the contract above).
//
// Threads: current() may be called from any threads at once. A snapshot
// handed out is immutable; current(location) gives its holder a share of it
// that stays valid after a reload, current(location, scope) lends it for
// the scope's life (no reference count is touched).
class StoreCache {
 public:
  using Opener = std::function<int(const std::string& location,
                                   std::unique_ptr<oxilsettingsdb::SettingsStore>& out)>;

  struct Options {
    std::chrono::seconds staleIfError = kDefaultStaleIfError;  // 0: off
    std::chrono::milliseconds turnWaitForStale = kTurnWaitForStale;
    std::chrono::milliseconds turnWaitBound = kTurnWaitBound;
    std::chrono::milliseconds retryInterval = kOutageRetryInterval;
    std::chrono::milliseconds reopenBackoffBound = kReopenBackoffBound;
    std::size_t loadBound = kSnapshotLoadBound;
    CacheClock clock = coarseMonotonicNow;
    // Reopens while a stale answer is at hand: may hand out a store that is
    // still connecting() (openSettingsStore() with StorePatience::kBrief),
    // which the cache keeps and asks again at each retry until it is made
    // or has failed. Empty: the opener.
    Opener briefOpen;
    // A PostgreSQL connection that served and broke while a stale answer is
    // at hand: its first reopen comes at a random point within this spread
    // (answering stale meanwhile), so that hosts that lost one server
    // together do not reconnect in one wave. 0: at once.
    std::chrono::milliseconds firstReopenSpread{0};
  };

  struct Answer {
    std::shared_ptr<const SettingsSnapshot> snapshot;  // null: unavailable
    bool stale = false;       // the store could not be asked; see the contract
    bool behind = false;      // stale, since the store answered an older version
    CacheTime verifiedAt{0};  // clock reading of the verification it rests on
    // The last whole load of this cache and why it was whole (kNone: none
    // yet), and how many there were.
    oxilsettingsdb::FullLoadReason lastFullLoad = oxilsettingsdb::FullLoadReason::kNone;
    std::uint64_t fullLoads = 0;
  };

  explicit StoreCache(Opener open);
  StoreCache(Opener open, Options options);
  ~StoreCache();
  StoreCache(const StoreCache&) = delete;
  StoreCache& operator=(const StoreCache&) = delete;

  // The state of the store at `location` now. While nothing changed this
  // costs the store's cheap change check and identity check; reopens when
  // the location changed or was replaced, reloads when the store changed.
  // `location` empty: unavailable, and the connection is released.
  Answer current(std::string_view location);
  // The same with the snapshot lent: valid while `scope` lives (the calling
  // thread's scope, entered()) and until the scope's next current().
  Answer current(std::string_view location, ReadScope& scope);

  // Lookups waiting for another's store turn now (for tests).
  int waitingForTurn() const;

  // In a child process after fork(), while it has one thread: forgets the
  // inherited state without touching its locks and leaks the inherited
  // connection after SettingsStore::abandonAfterFork().
  void abandonAfterFork() noexcept;

 private:
  struct State;
  struct Warm;
  enum class Outcome { kVerified, kOutage, kBehind, kFailed };

  Answer answer(std::string_view location, ReadScope& scope, bool lend);
  // The warm answer, or false: the turn decides.
  bool warmAnswer(State& state, std::string_view location, ReadScope& scope, bool lend,
                  Answer& out);
  Answer inTurn(State& state, std::string_view location);
  // The record for warm lookups after a verification (null: none).
  std::unique_ptr<Warm> warmAfter(State& state, std::string_view location, CacheTime now);
  static void retire(Warm* warm);

  // With the turn held: the change check, or a reopen and a load into
  // `fresh`.
  // `brief`: a stale answer is at hand (StorePatience::kBrief).
  Outcome useStore(State& state, std::string_view location, bool brief,
                   std::shared_ptr<const SettingsSnapshot>& fresh);
  Outcome reopenAndLoad(State& state, std::string_view location, bool brief,
                        std::shared_ptr<const SettingsSnapshot>& fresh);
  CacheTime reopenDelay(State& state) const;
  // After a reopen, or a use of one still connecting: the backoff's count
  // and next time, unless it is still connecting.
  Outcome attempted(State& state, Outcome outcome);
  // The change check, or a load, on the open connection.
  Outcome load(State& state, std::string_view location,
               std::shared_ptr<const SettingsSnapshot>& fresh);
  static Outcome failed(State& state, std::string_view location, int code);
  bool staleAllowed(const State& state, std::string_view location, CacheTime now) const;
  Answer staleAnswer(const State& state) const;
  Answer freshAnswer(const State& state) const;

  const Opener open_;
  const Options options_;
  const std::uint64_t id_;  // this cache among the process's, for ReaderSlots
  // Replaced (and the old one leaked) only in a child after fork().
  State* state_;
};

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_STORECACHE_H_
