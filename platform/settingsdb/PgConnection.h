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
//   session, so that a silent peer is noticed on an idle connection too;
// - each statement: the server's statement_timeout (kTimeoutVariable
//   seconds) and, should the server itself not answer, a client deadline one
//   second later, after which the connection is broken for good.
// Not bounded: resolving a host name (the system resolver's own timeouts).

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OxilSetting::pg {

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// Seconds that connecting to one host and running one statement may take
// (default kDefaultTimeoutSeconds, 1 to 3600). Read at each connect.
inline constexpr char kTimeoutVariable[] = "OXIL_SETTINGS_PG_TIMEOUT";
inline constexpr int kDefaultTimeoutSeconds = 10;
// How long a statement waits for a lock held by another connection (a
// writer's, or a schema change) before it fails; never above the timeout.
inline constexpr int kLockTimeoutSeconds = 2;
// What the client waits for a statement beyond the server's own timeout.
inline constexpr std::chrono::seconds kClientGrace{1};

class Connection {
 public:
  enum class Mode { kReadOnly, kReadWrite };

  // Connects to `location` (a connection URI or key=value string; libpq's
  // PG* environment variables and password file apply as usual) and sets up
  // the session: the limits above, standard strings, and the client encoding
  // equal to the server's, so that texts pass byte for byte. kReadOnly makes
  // every transaction of the session read-only. Returns null and the reason
  // (one line, never a password) in `error` on failure.
  static std::unique_ptr<Connection> open(const std::string& location, Mode mode,
                                          std::string& error);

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
  // Runs a prepared statement in single-row mode: `row` gets each row as it
  // arrives (only the current one is held), and once it returns false gets
  // no more (the rest is read and dropped). Returns the final result, whose
  // status is PGRES_TUPLES_OK after all rows; null as exec() does. The
  // client deadline is that of one statement. An exception from `row`
  // leaves the connection broken.
  Result stream(const char* name, const std::vector<std::string>& params,
                const std::function<bool(const PGresult*)>& row);

  // What the change notices drained by takeNotices() carried.
  struct Notices {
    int count = 0;
    bool unversioned = false;  // one had no version as its payload
    std::uint64_t highest = 0;  // the highest version among the others
  };
  // Reads what the server has sent without waiting (one non-blocking
  // receive, no statement) and drains the change notices that arrived;
  // returns how many, or -1 when the connection is broken.
  int takeNotices(Notices* notices = nullptr);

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
  // Waits for the results of what was sent, within the client deadline;
  // with `row`, in single-row mode.
  Result finish(bool sent, const std::function<bool(const PGresult*)>* row = nullptr);
  std::string scrubbed(const std::string& text) const;

  PGconn* conn_;
  std::string location_;  // only to take its secrets out of messages
  std::chrono::seconds timeout_;
  bool dead_ = false;         // a deadline passed: nothing more is sent
  bool abandoned_ = false;    // after fork: the socket is the parent's
  bool serverEnded_ = false;  // the server said it ends the session
  std::string deadReason_;
};

// Whether a failure is the store's (connection lost, timeout, lock wait,
// resources) rather than the statement's own.
bool isStoreFailure(const std::string& sqlState);

}  // namespace OxilSetting::pg

#endif  // OXIL_SETTINGSDB_PGCONNECTION_H_
