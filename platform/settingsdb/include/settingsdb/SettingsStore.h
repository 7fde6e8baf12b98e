#ifndef OXIL_SETTINGSDB_SETTINGSSTORE_H_
#define OXIL_SETTINGSDB_SETTINGSSTORE_H_

// The seam between the settings libraries and the database that holds the
// tree. Both the settings database access library and the settings cache
// read through it; each backend (SQLite, PostgreSQL) implements SettingsStore.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "settingsdb/SimGroup.h"
#include "settingsdb/export.h"

namespace oxilsettingsdb {

// The environment variable that names the store.
// Frozen: the value, relied on by the platform's callers, who set the variable; the C++ name is
// ours.
inline constexpr char kSettingsDbVariable[] = "OXIL_SETTINGS_DB";

// Receives the rows of a load as they are read, so that no copy of the
// whole tree sits between the store and its reader. Views are valid for the
// call only. Rows come in any order. A member may throw (std::bad_alloc):
// the store releases everything on that way out and the exception reaches
// the caller. A member that returns false stops the load, which then fails
// with kSettingDbTooLarge (the reader's memory bound).
class OXIL_SETTINGSDB_API StoreRowSink {
 public:
  virtual bool group(std::int64_t id, std::string_view path) = 0;
  virtual bool entry(std::int64_t groupId, std::int64_t id, std::string_view name,
                     std::string_view value) = 0;
  // In a change set: group `groupId` changed after the version asked for.
  // Its current group() and entry() rows are in the same set, unless it is
  // gone. Each id comes once.
  virtual bool changed(std::int64_t groupId) = 0;

 protected:
  ~StoreRowSink() = default;
};

// Why a load delivered the whole tree rather than the changes asked for.
// Readers show it to operators (a fleet that reloaded everything says why).
enum class FullLoadReason {
  kNone,           // not whole: the changes since the version asked for
  kAsked,          // a whole load was asked for (loadAll(), a first load)
  kNoLog,          // the store keeps no change log
  kOtherEpoch,     // the version asked for names another epoch (a restore, a renew)
  kAheadOfStore,   // the version asked for is ahead of the store's
  kBehindHorizon,  // the version asked for is older than what the log still holds
  kTruncated,      // the log says that anything may have changed (a TRUNCATE, an unlogged write)
  kCreated,        // the log's creation row: nothing is known before it
  kRepeatedPath,   // two groups of one path among the changes
  kReopen,         // a new connection: nothing vouches for versions read on another
};

// `reason` in words, for people.
constexpr const char* fullLoadReasonName(FullLoadReason reason) {
  switch (reason) {
    case FullLoadReason::kNone:
      return "none";
    case FullLoadReason::kAsked:
      return "asked";
    case FullLoadReason::kNoLog:
      return "no change log";
    case FullLoadReason::kOtherEpoch:
      return "another epoch";
    case FullLoadReason::kAheadOfStore:
      return "ahead of the store";
    case FullLoadReason::kBehindHorizon:
      return "behind the log's horizon";
    case FullLoadReason::kTruncated:
      return "anything may have changed";
    case FullLoadReason::kCreated:
      return "the log's creation";
    case FullLoadReason::kRepeatedPath:
      return "a repeated path";
    case FullLoadReason::kReopen:
      return "a reopen";
  }
  return "unknown";
}

// Which line of versions a server's state belongs to, where a store is kept
// by several servers (a primary and its replicas): the cluster (PostgreSQL's
// system identifier, shared by a primary and the standbys made from it) and
// its timeline (new at each promotion; a standby reports the one it last
// restarted on, a lower bound). Versions of one epoch read on two servers
// name the same states only along one history. {0, 0}: one file, or
// unknown; no rule applies then.
struct StoreHistory {
  std::uint64_t cluster = 0;
  std::uint32_t timeline = 0;

  bool known() const { return cluster != 0 && timeline != 0; }
  bool operator==(const StoreHistory& other) const {
    return cluster == other.cluster && timeline == other.timeline;
  }
  bool operator!=(const StoreHistory& other) const { return !(*this == other); }
  // Of the same cluster, before a promotion that `other` has seen.
  bool olderThan(const StoreHistory& other) const {
    return known() && other.known() && cluster == other.cluster && timeline < other.timeline;
  }
};

// What a load delivered.
struct StoreLoad {
  bool full = true;         // the whole tree; otherwise the changes since the version asked for
  bool logged = false;      // the store keeps the change log: `epoch` and `version` name the state
  std::uint64_t epoch = 0;  // the log's identity: versions of two epochs are unrelated
  std::uint64_t version = 0;                       // the log's version of the state read
  FullLoadReason reason = FullLoadReason::kAsked;  // why full; kNone when not
  StoreHistory history;                            // of the server that answered
};

// How long a call may wait for the store.
enum class StorePatience {
  kBounded,  // the backend's own bounds (the default)
  kBrief,    // the caller has a stale answer at hand: see setPatience()
};

// How changedSinceMark() finds changes on a connection.
enum class ChangeCheck {
  kToken,          // the fallback: a change token read at each check
  kWalIndex,       // SQLite in WAL mode: the shared-memory index
  kChangeCounter,  // SQLite in a rollback journal mode: the file's change counter
  kDataVersion,    // SQLite: PRAGMA data_version
  kNotices,        // PostgreSQL: change notices
  kVersionQuery,   // PostgreSQL: the version row, asked at each check
  kVersionPoll,    // PostgreSQL hot standby: the version row, polled
  kNone,           // PostgreSQL: no version row to check
};

// `check` in words, for people.
constexpr const char* changeCheckName(ChangeCheck check) {
  switch (check) {
    case ChangeCheck::kToken:
      return "change token";
    case ChangeCheck::kWalIndex:
      return "WAL index";
    case ChangeCheck::kChangeCounter:
      return "change counter";
    case ChangeCheck::kDataVersion:
      return "data_version";
    case ChangeCheck::kNotices:
      return "change notices";
    case ChangeCheck::kVersionQuery:
      return "version query";
    case ChangeCheck::kVersionPoll:
      return "version poll";
    case ChangeCheck::kNone:
      break;
  }
  return "none";
}

// The cheap change check in a form that any number of threads may run at
// once, without the connection: it reads only what the store shows every
// reader (SQLite's WAL index, the file's header, the path's identity),
// against what the connection had marked when it was made. It points into
// the connection's own mapping and file handle: it is valid only while the
// connection makes no call and is open, and the caller stops every use of
// it before the connection's next call.
class OXIL_SETTINGSDB_API SharedChangeCheck {
 public:
  virtual ~SharedChangeCheck();
  // True only when the store surely is still as marked: any doubt is false,
  // and then the connection's own checks decide.
  virtual bool unchanged() const noexcept = 0;
  // True only when the location still names the file, unchanged, as it was
  // when the check was made (a stat now); false: locationReplaced() decides.
  virtual bool sameLocation() const noexcept = 0;
  // How often each thread is to look at the location, at most: the bound
  // that locationReplaced() keeps.
  virtual std::chrono::nanoseconds locationInterval() const noexcept = 0;
};

// One connection to a settings store.
//
// Results are SettingDbCode values (SettingDbCodes.h). Reads append to `out`
// only on success, groups in ascending id and each group's entries in
// ascending id, with the group's id in decimal as SimGroup::groupId.
// Threads: one connection is used by one thread at a time.
//
// Its callers: the listing and the tools read (the selects, within a
// read); the cache follows the store (the loads, the patience and the
// change checks), which `yolctl check` asks about too. Every method is
// pure, so that a backend or a wrapper that forgets one does not compile;
// SettingsStoreWrapper below forwards them all.
class OXIL_SETTINGSDB_API SettingsStore {
 public:
  virtual ~SettingsStore();

  // Starts the read transaction that every later read sees, so that several
  // reads give one consistent state; endRead() ends it. Nested calls are an
  // error of the caller.
  virtual int beginRead() = 0;
  virtual void endRead() = 0;

  // Rows of tbl_setting_group joined with tbl_setting_para that satisfy an
  // SQL condition from outside. Confined: one read-only statement over the
  // two settings tables and nothing else, LIKE case-sensitive; anything
  // else is refused with kSettingDbRefused.
  virtual int selectWhere(const std::string& condition, std::list<SimGroup>& out) = 0;

  // Every group with every entry (groups without entries included).
  virtual int selectAll(std::list<SimGroup>& out) = 0;

  // The group whose path is exactly `path`, with all its entries; none when
  // there is no such group. The path is bound as a value, never parsed.
  virtual int selectGroup(const std::string& path, std::list<SimGroup>& out) = 0;

  // Every group and every entry, in one consistent state, straight into
  // `sink`. Called outside a read (beginRead()), which it makes its own.
  virtual int loadAll(StoreRowSink& sink, StoreLoad& load) = 0;

  // The changes committed after version `since` of `epoch`, in one
  // consistent state: load.full false, and for each group changed since,
  // changed() and then its current rows. When the log cannot account for
  // them (no log, another epoch, `since` behind the log's horizon or ahead
  // of the store, a TRUNCATE since), the whole tree as loadAll() gives it,
  // load.full true. Rows delivered before a failure are the caller's to
  // drop.
  virtual int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                               StoreLoad& load) = 0;

  // Whether the store keeps the change log, as of the open or the last load.
  virtual bool hasChangeLog() const = 0;

  // kBrief: a lock or a reply is waited for at most kBriefStoreWaitMilliseconds; a call
  // that would wait longer fails with kSettingDbQueryFailed, and the
  // backend keeps what it can in flight (a statement sent, a connect begun)
  // for the next call to go on with. kBounded restores the full bounds.
  virtual void setPatience(StorePatience patience) = 0;

  // Whether this connection is still being made: opened with kBrief (see
  // openSettingsStore()), every call first goes on with the connect, within
  // the patience, and fails with kSettingDbQueryFailed while it is not
  // done. False once it is made, and once it failed for good (its connect
  // deadline passed), after which calls fail: it is to be reopened. Also
  // true while a call that failed under kBrief left its work going on with
  // the server (PostgreSQL: a statement still in flight, which the next
  // load goes on with): the connection is not to be reopened for that.
  virtual bool connecting() const = 0;

  // A number that changes whenever another connection commits a change to the
  // store: the exact check, one locked read or one round trip.
  virtual int changeToken(std::uint64_t& token) = 0;

  // The cheap change check, in two steps, so that a warm lookup costs no
  // round trip to the store. markState() records what the store looks like;
  // call it outside a read, just before the beginRead() of a full read, so
  // that a commit in between can only cause a needless reload later, never a
  // missed one. changedSinceMark() then tells, as cheaply as the backend can,
  // whether anything may have changed since: `changed` false only when the
  // store surely is still as marked (a false alarm costs one reload; a
  // missed change is a fault). Any doubt the backend cannot settle cheaply
  // falls back to changeToken() against the token markState() recorded. A
  // failure code means the store could not be asked.
  virtual int markState() = 0;
  virtual int changedSinceMark(bool& changed) = 0;

  // Whether the location this connection was opened from now names another
  // store or none (its file was replaced, restored in place or deleted).
  // Such a connection goes on reading what nobody writes any more, and the
  // change checks cannot tell: it must be reopened. Cheap enough for every
  // lookup; a backend may answer from a check at most a few milliseconds
  // old (its header says how old). False where the store cannot be swapped
  // under an open connection.
  virtual bool locationReplaced() = 0;

  // Called in a child process after fork() on a connection inherited from
  // the parent, which the caller then leaks instead of destroying: closes
  // what is the child's own to close without speaking on any connection the
  // parent still uses, and takes no lock another thread of the parent may
  // have held at the fork.
  virtual void abandonAfterFork() noexcept = 0;

  // The check that changedSinceMark() would make now, in the shared form,
  // right after it or a load succeeded (null: the backend has none, and
  // every check takes the connection). Owned by the caller; valid as that
  // class says.
  virtual std::unique_ptr<SharedChangeCheck> sharedChangeCheck() = 0;

  // How changedSinceMark() finds changes on this connection.
  virtual ChangeCheck changeCheck() const = 0;
  // The same in words, for people: changeCheckName(changeCheck()).
  const char* changeCheckKind() const { return changeCheckName(changeCheck()); }

  // Why the last call that failed on this connection failed, in words and
  // without a password (empty when the backend cannot tell): the error shape
  // of the whole settings database library, as its writers' lastError().
  virtual const std::string& lastError() const = 0;
};

// Forwards every call to the store it wraps; a wrapper that changes some
// calls overrides those alone. Beside SettingsStore so that a method added
// there is added here too: the checks below fail to compile otherwise.
class OXIL_SETTINGSDB_API SettingsStoreWrapper : public SettingsStore {
 public:
  explicit SettingsStoreWrapper(std::unique_ptr<SettingsStore> target);
  ~SettingsStoreWrapper() override;

  int beginRead() override { return target_->beginRead(); }
  void endRead() override { target_->endRead(); }
  int selectWhere(const std::string& condition, std::list<SimGroup>& out) override {
    return target_->selectWhere(condition, out);
  }
  int selectAll(std::list<SimGroup>& out) override { return target_->selectAll(out); }
  int selectGroup(const std::string& path, std::list<SimGroup>& out) override {
    return target_->selectGroup(path, out);
  }
  int changeToken(std::uint64_t& token) override { return target_->changeToken(token); }

  int loadAll(StoreRowSink& sink, StoreLoad& load) override { return target_->loadAll(sink, load); }
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override {
    return target_->loadChangesSince(epoch, since, sink, load);
  }
  bool hasChangeLog() const override { return target_->hasChangeLog(); }
  void setPatience(StorePatience patience) override { target_->setPatience(patience); }
  bool connecting() const override { return target_->connecting(); }
  int markState() override { return target_->markState(); }
  int changedSinceMark(bool& changed) override { return target_->changedSinceMark(changed); }
  bool locationReplaced() override { return target_->locationReplaced(); }
  void abandonAfterFork() noexcept override { target_->abandonAfterFork(); }
  std::unique_ptr<SharedChangeCheck> sharedChangeCheck() override {
    return target_->sharedChangeCheck();
  }
  ChangeCheck changeCheck() const override { return target_->changeCheck(); }
  const std::string& lastError() const override { return target_->lastError(); }

 private:
  std::unique_ptr<SettingsStore> target_;
};

// Every method is pure: one left unforwarded makes the wrapper abstract.
static_assert(!std::is_abstract_v<SettingsStoreWrapper>,
              "SettingsStoreWrapper forwards every method of SettingsStore");

// The longest wait of a call under StorePatience::kBrief, on every backend
// (the PostgreSQL connection's kBriefWait is this). The one home of the
// number: the README quotes it as 20 ms.
inline constexpr int kBriefStoreWaitMilliseconds = 20;

// Opens the store at `location` read-only and checks that it holds the two
// settings tables. On failure returns the code and leaves `out` empty.
OXIL_SETTINGSDB_API int openSettingsStore(const std::string& location,
                                          std::unique_ptr<SettingsStore>& out);
// The same, and says why it failed, in words and without a password, where
// the backend can tell (empty otherwise).
OXIL_SETTINGSDB_API int openSettingsStore(const std::string& location,
                                          std::unique_ptr<SettingsStore>& out, std::string& error);

// The same with the patience of the caller: kBrief (a stale answer at
// hand) lets a backend whose connect may wait (PostgreSQL) begin it and hand
// out a store that is still connecting(), so that no call waits for the
// connect longer than kBriefStoreWaitMilliseconds; `out` then has kBrief
// patience. SQLite's open, whose first read may meet a writer's lock, waits
// for it with the same patience, and `out` keeps it.
OXIL_SETTINGSDB_API int openSettingsStore(const std::string& location,
                                          std::unique_ptr<SettingsStore>& out, std::string& error,
                                          StorePatience patience);

// Whether `code`, a failure of openSettingsStore(location) or of a store it
// opened, means the store is away for now (a read failed, a server cannot be
// reached) rather than gone or wrong, so that a caller may answer from what
// it last read and try again later. An SQLite file that cannot be opened was
// deleted or made unreadable: that is the operator's answer, not an outage.
OXIL_SETTINGSDB_API bool transientFailure(const std::string& location, int code);

// Whether a connection to `location` that served before may break (a server
// restarted, a database made anew), so that after a transient failure a
// fresh one is worth trying at once. An SQLite connection does not break
// that way: asking again would only wait out the same lock a second time.
OXIL_SETTINGSDB_API bool connectionsMayBreak(const std::string& location);

// Whether a store at `location` may be read through a server whose state
// lags one that a reader saw before (a standby behind its primary), so that
// an older version of the same epoch says nothing about the store itself.
// An SQLite file holds one state: an older version there was put there (a
// copy restored without a renew), and it is the store's.
OXIL_SETTINGSDB_API bool serversMayLag(const std::string& location);

// The location configured for this process: OXIL_SETTINGS_DB, or empty.
OXIL_SETTINGSDB_API std::string configuredSettingsLocation();

// The schema of an SQLite settings store, as platform/settingsdb/schema.sql
// has it (PostgreSQL's, schema-postgresql.sql, is the writer's own:
// pgSettingsSchemaSql() in PgWriter.h).
OXIL_SETTINGSDB_API const char* settingsSchemaSql();

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SETTINGSSTORE_H_
