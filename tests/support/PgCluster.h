#ifndef YOLCONFIG_TESTS_SUPPORT_PGCLUSTER_H_
#define YOLCONFIG_TESTS_SUPPORT_PGCLUSTER_H_

// Test support: the throwaway PostgreSQL cluster that tests/pg/cluster
// started, and databases of their own in it.

#include <string>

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

  // Runs SQL as `conninfo` and gives the first value of its last result
  // ("" when none); throws with the server's message on failure.
  static std::string exec(const std::string& conninfo, const std::string& sql);

 private:
  PgCluster();
  std::string host_, port_, admin_, writer_, writerPassword_, reader_, readerPassword_;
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
