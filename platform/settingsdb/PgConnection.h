#ifndef OXIL_SETTINGSDB_PGCONNECTION_H_
#define OXIL_SETTINGSDB_PGCONNECTION_H_

// One libpq connection to a PostgreSQL settings store, shared by the store's
// reading and writing backends.
//
// Every wait is bounded on the client side (a server or network that goes
// silent cannot hold a caller longer):
// - connecting: libpq's connect_timeout for each host (and each address of
//   a host name) that the location names, kTimeoutVariable seconds unless
//   the location sets its own; TCP keepalives and tcp_user_timeout on the
//   session, so that a silent peer is noticed within kSilentPeerBound on an
//   idle connection too;
// - each statement: the server's statement_timeout (kTimeoutVariable
//   seconds) and, should the server itself not answer, a client deadline one
//   second later, after which the connection is broken for good;
// - a streamed statement (stream()), by its progress rather than its
//   length: the server's bound is lifted for it, and the client deadline
//   counts from its last row, so that a load that keeps delivering rows on
//   a busy server is never thrown away half-way.
// Not bounded: resolving a host name (the system resolver's own timeouts).
//
// A connection may also be begun without waiting (start()) and then be
// advanced call by call (advanceOpen()), each call waiting as its patience
// allows, within one deadline for the whole connect: connect_timeout (at
// least 2 s, as libpq has it) times the number of hosts the location names.
// Each host has connect_timeout of it, as in a blocking connect: libpq goes
// on to the next host when one fails, and one silent past its share is left
// for the next.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settingsdb/SettingsStore.h"
#include "settingsdb/StoreTuning.h"

namespace oxilsettingsdb::pg {

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// Seconds that connecting to one host and running one statement may take:
// see settingsdb/StoreTuning.h.
inline constexpr const char* kTimeoutVariable = kPgTimeoutVariable;
inline constexpr int kDefaultTimeoutSeconds = kDefaultPgTimeoutSeconds;
// How long a statement waits for a lock held by another connection (a
// writer's, or a schema change) before it fails; never above the timeout.
inline constexpr int kLockTimeoutSeconds = 2;
// What the client waits for a statement beyond the server's own timeout.
inline constexpr std::chrono::seconds kClientGrace{1};
// How long a peer may be silent (nothing acknowledged, keepalives
// included) before the connection is taken for broken: a silent partition
// on an idle connection, a notice's connection among them, is noticed
// within it, and the host reconnects (to a standby that answers).
inline constexpr std::chrono::milliseconds kSilentPeerBound{5000};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Mode { kReadOnly, kReadWrite };

  // Connects to `location` (a connection URI or key=value string; libpq's
  // PG* environment variables and password file apply as usual) and sets up
  // the session: the limits above, standard strings, and the client encoding
  // equal to the server's, so that texts pass byte for byte. kReadOnly makes
  // every transaction of the session read-only. Returns null and the reason
  // (one line, never a password) in `error` on failure.
  static std::unique_ptr<Connection> open(const std::string& location, Mode mode,
                                          std::string& error);

  // Begins connecting to `location` without waiting: advanceOpen() goes on
  // with the connect and the session's setup. Null and the reason in
  // `error` when it fails at once (a malformed string, a refused socket).
  static std::unique_ptr<Connection> start(const std::string& location, Mode mode,
                                           std::string& error);

  enum class Progress { kReady, kPending, kFailed };
  // Goes on with a connection begun by start(): under brief patience it
  // waits for the server at most kBriefWait in all and gives kPending while
  // not done; otherwise until the connect's deadline (and the setup's
  // statement bound). kFailed, for good, with the reason in `error`, once
  // the connect failed or its deadline passed. kReady at once for a
  // connection made by open().
  Progress advanceOpen(std::string& error);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Our own fixed SQL over the simple protocol (several statements allowed:
  // the first failed result, or else the last). Null when the connection is
  // broken or the client deadline passed (which breaks it).
  Result exec(const char* sql);
  // One statement over the extended protocol, parameters bound as text. A
  // text with a NUL byte cannot be sent: the caller refuses it beforehand.
  Result execParams(const std::string& sql, const std::vector<std::string>& params = {});

  // Prepares `sql` as the named statement `name` (one round trip).
  bool prepare(const char* name, const char* sql, int params);
  // How a streamed statement is bounded on the server.
  enum class Bound {
    // By progress: outside a transaction block the server's
    // statement_timeout is lifted for this statement alone (one more
    // statement, in the same round trip). For what may be the whole tree.
    kProgress,
    // By one statement's bound, as any statement: for what is small.
    kStatement,
  };
  // Runs a prepared statement in single-row mode: `row` gets each row as it
  // arrives (only the current one is held), and once it returns false gets
  // no more (the rest is read and dropped). Returns the final result, whose
  // status is PGRES_TUPLES_OK after all rows; null as exec() does. The
  // client waits one statement's bound for the first row and again after
  // each row; inside a transaction block, one statement's bound in all;
  // under brief patience, as any statement (the bound is never lifted). An
  // exception from `row` leaves the connection broken.
  Result stream(const char* name, const std::vector<std::string>& params,
                const std::function<bool(const PGresult*)>& row, Bound bound = Bound::kProgress);

  // What the change notices drained by takeNotices() carried.
  struct Notices {
    int count = 0;
    bool unversioned = false;   // one had no version as its payload
    std::uint64_t highest = 0;  // the highest version among the others
  };
  // Reads what the server has sent without waiting (one non-blocking
  // receive, no statement) and drains the change notices that arrived;
  // returns how many, or -1 when the connection is broken.
  int takeNotices(Notices* notices = nullptr);

  // Until endOpening(), the statements of the open (the session's setup
  // and the caller's checks) share one client deadline: one statement's,
  // counted from the end of the connect, so that a cold open waits at most
  // the connect plus one statement bound in all.
  void endOpening() { opening_ = Clock::time_point::max(); }

  // Brief: a wait for the server longer than kBriefWait makes the call fail
  // at once (a null result, the connection not broken), and the statement
  // stays in flight: the next call first reads what is left of it (and
  // drops it), within its own patience, before it sends its own.
  void setBrief(bool brief) { brief_ = brief; }
  // The store seam's brief patience, as the connection counts time.
  static constexpr std::chrono::milliseconds kBriefWait{kBriefStoreWaitMilliseconds};
  // Under brief patience, no wait past `by` either: several calls that
  // make one brief step share its wait.
  void setBriefBy(Clock::time_point by) { briefBy_ = by; }
  // Whether a statement given up under brief patience is still in flight.
  bool inFlight() const { return inFlight_; }
  // Resumable: a call that sends the very statement given up before goes on
  // reading its results instead of dropping them and sending it again, so
  // that a server slower than kBriefWait still gets through, call by call.
  // Only for statements whose answer cannot go stale meanwhile (the checks
  // of an open), never for a change check; and for a stream (a load, of
  // the same name and parameters), whose rows read so far go to the
  // resuming call's `row` first: the rows are of the state the statement
  // began on, which may be older than notices drained since (resumed()).
  void setResumable(bool resumable) { resumable_ = resumable; }
  // Whether the last stream() went on with one given up before.
  bool resumed() const { return resumed_; }
  // The most rows a resumable stream keeps for the call that resumes it (a
  // change set's, not a large tree's).
  static constexpr std::size_t kResumableRows = 65536;

  // Begins (as start() does) a connection to the hosts that the location
  // names after the one this connection reached, in their order; null, with
  // the reason, when none is left.
  std::unique_ptr<Connection> startPastThisHost(Mode mode, std::string& error) const;
  // The host and port this connection reached, for messages.
  std::string hostReached() const;
  // Whether that is the first host the location names.
  bool reachedFirstHost() const;
  // Begins (as start() does) a connection to the same location, tried from
  // its first host again.
  std::unique_ptr<Connection> startAgain(Mode mode, std::string& error) const;

  // Whether the server is a hot standby (as it reported at connect).
  bool inHotStandby() const;

  // Whether `result` has the wanted status (false for a null result).
  static bool succeeded(const Result& result, ExecStatusType wanted);
  // The SQLSTATE of a failed result ("" when there is none).
  static std::string sqlState(const Result& result);
  // Why `result` (or the connection) failed, on one line, without a password.
  std::string errorOf(const Result& result) const;

  bool broken() const { return dead_ || serverEnded_ || PQstatus(conn_) != CONNECTION_OK; }

  // In a child after fork(): closes the inherited socket without a word on
  // it (the parent still talks over it) and makes the destructor leave the
  // connection alone.
  void abandonAfterFork() noexcept;

 private:
  Connection(PGconn* conn, std::string location, std::chrono::seconds timeout)
      : conn_(conn), location_(std::move(location)), timeout_(timeout) {}
  // libpq's connect, blocking or only begun, with our session's defaults.
  static std::unique_ptr<Connection> connect(const std::string& location, Mode mode, bool begin,
                                             std::string& error);
  // After the connect: the client side of the session, and into setup_ the
  // statement it still needs (none where the startup options and the
  // server's defaults did it all).
  bool beginSession(std::string& error);
  Progress failOpen(std::string reason, std::string& error);
  static void receiveNotice(void* self, const PGresult* notice);
  // Begins anew at the host after the one tried now; false when libpq fails
  // at once.
  bool startAtNextHost(std::string& error);
  // Whether this call may go on with the statement in flight (see
  // setResumable()); resume() then reads its results.
  bool resumes(const std::string& key) const {
    return resumable_ && inFlight_ && !idleOwed_ && inFlightKey_ == key;
  }
  Result resume();
  void sending(const char* key) {
    if (resumable_) sendingKey_ = key;
  }
  // Waits for the results of what was sent, within the client deadline;
  // with `row`, in single-row mode.
  Result finish(bool sent, const std::function<bool(const PGresult*)>* row = nullptr);
  // Runs `read` (a stream's reading); an exception from a row's callback
  // leaves the connection broken, its results half read.
  template <typename Read>
  Result halfWayBreaks(const Read& read) {
    try {
      return read();
    } catch (...) {
      dead_ = true;
      deadReason_ = "a load was given up half-way";
      throw;
    }
  }
  // Reads the results of the statement in flight until hardDeadline_.
  Result collect(const std::function<bool(const PGresult*)>* row);
  // Reads and drops what is left of a statement given up before; false
  // while it is still in flight (or the connection broke).
  bool settle();
  std::string scrubbed(const std::string& text) const;

  // Where a streamed statement's pipeline stands: the statement that lifts
  // the server's bound, the stream, then the pipeline's sync.
  enum class Pipeline { kOff, kLift, kStream, kSync };
  // Steps the pipeline on at the end of one statement's results; false
  // once nothing of it is left to read.
  bool nextInPipeline();

  PGconn* conn_;
  std::string location_;  // only to take its secrets out of messages
  std::chrono::seconds timeout_;
  Clock::time_point opening_ = Clock::time_point::max();
  Clock::time_point hardDeadline_;  // the client deadline of the statement in flight
  bool brief_ = false;
  Clock::time_point briefBy_ = Clock::time_point::max();
  // Between start() and the end of the setup.
  enum class Phase { kConnecting, kSettingUp, kReady, kFailed };
  Phase phase_ = Phase::kReady;
  PostgresPollingStatusType polled_ = PGRES_POLLING_WRITING;
  std::chrono::seconds connectBound_{0};
  Clock::time_point connectDeadline_;
  std::chrono::seconds perHost_{0};
  Clock::time_point hostDeadline_;  // of the host tried now
  std::string hostTried_;           // its name and port
  int hostIndex_ = 0;               // its place in libpq's list
  int hostsLeft_ = 0;               // after it
  std::string setup_;
  std::string openFailure_;
  bool resumable_ = false;
  std::string sendingKey_;        // the statement being sent, when resumable
  std::string inFlightKey_;       // the statement given up, when resumable
  Result partial_;                // its results read so far
  std::vector<Result> keptRows_;  // a resumable stream's rows read so far
  bool keptTooMany_ = false;      // past kResumableRows: not resumed
  bool resumed_ = false;
  bool inFlight_ = false;  // given up under brief patience, not yet read
  Pipeline pipeline_ = Pipeline::kOff;
  bool byProgress_ = false;  // the statement in flight is bounded by its rows
  bool idleOwed_ = false;    // a given-up BEGIN or ROLLBACK: roll back once settled
  std::string briefReason_;
  bool dead_ = false;         // a deadline passed: nothing more is sent
  bool abandoned_ = false;    // after fork: the socket is the parent's
  bool serverEnded_ = false;  // the server said it ends the session
  std::string deadReason_;
};

// Whether a failure is the store's (connection lost, timeout, lock wait,
// resources) rather than the statement's own.
bool isStoreFailure(const std::string& sqlState);

}  // namespace oxilsettingsdb::pg

#endif  // OXIL_SETTINGSDB_PGCONNECTION_H_
