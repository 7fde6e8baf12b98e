#ifndef YOLCONFIG_TESTS_SUPPORT_PGCLUSTER_H_
#define YOLCONFIG_TESTS_SUPPORT_PGCLUSTER_H_

// Test support: the throwaway PostgreSQL cluster that tests/pg/cluster
// started, and databases of their own in it.

#include <string>
#include <vector>

namespace testsupport {

// Which backend the settings stores of this test run use by default:
// YOLCONFIG_TEST_STORE=postgres:FILE for the cluster that FILE (its
// cluster.env) describes; SQLite files when it is unset.
bool testsOnPostgres();

// The cluster that YOLCONFIG_TEST_STORE names. Throws
// when it is not set or cannot be read, so that tests that need the server
// fail rather than pass without it.
class PgCluster {
 public:
  static const PgCluster& instance();

  // Connection strings for database `db`: the superuser's (trusted on the
  // socket), and those of the writer and reader roles, with their passwords.
  std::string admin(const std::string& db) const;
  std::string writer(const std::string& db) const;
  std::string reader(const std::string& db) const;
  // The same as a connection URI, password and all.
  std::string readerUri(const std::string& db) const;
  const std::string& readerPassword() const { return readerPassword_; }
  const std::string& writerPassword() const { return writerPassword_; }
  const std::string& writerRole() const { return writer_; }

  // The reader's connection string through another server address (a
  // proxy's, say: HOST and PORT of TCP), or listing the primary and then the
  // standby (for libpq's failover; target_session_attrs=any).
  std::string readerAt(const std::string& db, const std::string& host,
                       const std::string& port) const;
  std::string readerOnBoth(const std::string& db) const;
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  bool hasStandby() const { return !standbyPort_.empty(); }
  const std::string& standbyPort() const { return standbyPort_; }

  // Runs SQL as `conninfo` and gives the first value of its last result
  // ("" when none); throws with the server's message on failure.
  static std::string exec(const std::string& conninfo, const std::string& sql);

  // Runs the cluster's psql with `conninfo` on `sql`, as a separate writer
  // would; its exit status.
  int psql(const std::string& conninfo, const std::string& sql) const;

  // Stops (fast) or starts the "primary" or "standby" server; throws on
  // failure.
  void server(const std::string& which, const std::string& action) const;

  // Statements that the primary logged for database `db` (one per line of
  // its log; see logStatements()).
  long loggedStatements(const std::string& db) const;
  // Makes the server log every statement of later sessions of `db`.
  void logStatements(const std::string& db) const;

  // Runs a program and waits; its exit status, or -1.
  static int run(const std::vector<std::string>& argv);

 private:
  PgCluster();
  std::string host_, port_, admin_, writer_, writerPassword_, reader_, readerPassword_;
  std::string standbyPort_, bin_, log_, script_, state_;
};

// A database of its own, owned by the writer role, dropped on destruction
// (connections to it included).
class PgDatabase {
 public:
  PgDatabase();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_PGCLUSTER_H_
