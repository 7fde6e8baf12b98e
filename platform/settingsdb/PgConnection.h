#ifndef OXIL_SETTINGSDB_PGCONNECTION_H_
#define OXIL_SETTINGSDB_PGCONNECTION_H_

// One libpq connection to a PostgreSQL settings store, shared by the store's
// reading and writing backends.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace OxilSetting::pg {

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// Session limits: how long a statement may run, and how long it waits for a
// lock held by another connection (a writer's, or a schema change), before it
// fails.
inline constexpr char kStatementTimeout[] = "10s";
inline constexpr char kLockTimeout[] = "2s";

class Connection {
 public:
  enum class Mode { kReadOnly, kReadWrite };

  // Connects to `location` (a connection URI or key=value string; libpq's
  // PG* environment variables and password file apply as usual) and sets up
  // the session: the limits above, standard strings, and the client encoding
  // equal to the server's, so that texts pass byte for byte. kReadOnly makes
  // every transaction of the session read-only. Returns null and the reason
  // (never a password) in `error` on failure.
  static std::unique_ptr<Connection> open(const std::string& location, Mode mode,
                                          std::string& error);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Our own fixed SQL over the simple protocol (several statements allowed).
  Result exec(const char* sql);
  // One statement over the extended protocol, parameters bound as text. A
  // text with a NUL byte cannot be sent: the caller refuses it beforehand.
  Result execParams(const std::string& sql, const std::vector<std::string>& params = {});

  // Whether `result` has the wanted status (false for a null result).
  static bool succeeded(const Result& result, ExecStatusType wanted);
  // The SQLSTATE of a failed result ("" when there is none).
  static std::string sqlState(const Result& result);
  // Why `result` (or the connection) failed, on one line, without a password.
  std::string errorOf(const Result& result) const;

  bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }

 private:
  Connection(PGconn* conn, std::string password) : conn_(conn), password_(std::move(password)) {}
  std::string scrubbed(std::string text) const;

  PGconn* conn_;
  std::string password_;  // only to take it out of messages
};

// Whether a failure is the store's (connection lost, timeout, lock wait,
// resources) rather than the statement's own.
bool isStoreFailure(const std::string& sqlState);

}  // namespace OxilSetting::pg

#endif  // OXIL_SETTINGSDB_PGCONNECTION_H_
