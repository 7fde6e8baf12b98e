/*
 * Gives tests access to the PostgreSQL cluster that the file named in YOLCONFIG_TEST_STORE
 * describes, and a database of their own in it. The first call of instance() reads that file into
 * one shared, constant object, and the connection strings are then joined from its fields without
 * contacting the server. SQL runs either through libpq, on a connection opened for that one call,
 * or through psql as a child process. PgDatabase uses the superuser's connection to create its
 * database and to drop it.
 */
#include "PgCluster.h"

#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// Lets unique_ptr own a libpq connection, so that it is closed on a throw too.
struct ConnectionFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

// Splits each line at its first '=', so "A=b=c" gives A the value "b=c". Lines without '=' are
// skipped, and the last of several lines with one name wins.
std::map<std::string, std::string> readEnvFile(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the PostgreSQL cluster's file " + file);
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// An empty password is left out, as for the superuser, who has none.
std::string conninfo(const std::string& host, const std::string& port, const std::string& db,
                     const std::string& user, const std::string& password) {
  std::string text = "host=" + host + " port=" + port + " dbname=" + db + " user=" + user;
  if (!password.empty()) text += " password=" + password;
  return text;
}

constexpr char kPostgresPrefix[] = "postgres:";

std::string storeSetting() {
  const char* store = std::getenv("YOLCONFIG_TEST_STORE");
  return store != nullptr ? store : "";
}

}  // namespace

// Searching backwards from position 0 can match only at the very start, which makes this a prefix
// test.
bool testsOnPostgres() { return storeSetting().rfind(kPostgresPrefix, 0) == 0; }

PgCluster::PgCluster() {
  const std::string setting = storeSetting();
  // sizeof counts the closing null, so the prefix is 10 - 1 = 9 characters long; a setting of just
  // that length names no file.
  if (!testsOnPostgres() || setting.size() == sizeof kPostgresPrefix - 1) {
    throw std::runtime_error(
        "YOLCONFIG_TEST_STORE is not postgres:FILE: these tests need the cluster that "
        "tests/pg/cluster starts (ctest starts it as a fixture)");
  }
  const std::string file = setting.substr(sizeof kPostgresPrefix - 1);
  std::map<std::string, std::string> values = readEnvFile(file);
  // A name that the file lacks gives an empty string here. The check below insists only on the
  // fields that the basic connection strings need; the standby's port and the script are checked
  // where they are used.
  host_ = values["YOLPG_HOST"];
  port_ = values["YOLPG_PORT"];
  admin_ = values["YOLPG_ADMIN"];
  writer_ = values["YOLPG_WRITER"];
  writerPassword_ = values["YOLPG_WRITER_PASSWORD"];
  reader_ = values["YOLPG_READER"];
  readerPassword_ = values["YOLPG_READER_PASSWORD"];
  standbyPort_ = values["YOLPG_STANDBY_PORT"];
  bin_ = values["YOLPG_BIN"];
  log_ = values["YOLPG_LOG"];
  script_ = values["YOLPG_SCRIPT"];
  // The file's directory, which server() hands to the script: "/tmp/c/cluster.env" gives "/tmp/c",
  // and a bare file name gives "".
  state_ = file.substr(0, file.rfind('/') == std::string::npos ? 0 : file.rfind('/'));
  if (host_.empty() || port_.empty() || admin_.empty() || writer_.empty() || reader_.empty()) {
    throw std::runtime_error("the PostgreSQL cluster's file " + file +
                             " is incomplete: did the cluster start?");
  }
}

// The static is built on the first call. If its constructor throws, the next call tries again, so
// each test that needs the cluster fails with the reason.
const PgCluster& PgCluster::instance() {
  static const PgCluster cluster;
  return cluster;
}

std::string PgCluster::admin(const std::string& db) const {
  return conninfo(host_, port_, db, admin_, "");
}
std::string PgCluster::writer(const std::string& db) const {
  return conninfo(host_, port_, db, writer_, writerPassword_);
}
std::string PgCluster::reader(const std::string& db) const {
  return conninfo(host_, port_, db, reader_, readerPassword_);
}

std::string PgCluster::readerUri(const std::string& db) const {
  std::string host;
  // A socket directory as host has slashes, which would end the host part of a URI: "/tmp/pg"
  // becomes "%2Ftmp%2Fpg".
  for (char c : host_) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql://" + reader_ + ":" + readerPassword_ + "@" + host + ":" + port_ + "/" + db;
}

std::string PgCluster::readerAt(const std::string& db, const std::string& host,
                                const std::string& port) const {
  return conninfo(host, port, db, reader_, readerPassword_);
}

std::string PgCluster::readerOnBoth(const std::string& db) const {
  if (standbyPort_.empty()) throw std::runtime_error("the test cluster has no standby");
  // libpq pairs the two lists by position, so the host stands twice, once for each port.
  return conninfo(host_ + "," + host_, port_ + "," + standbyPort_, db, reader_, readerPassword_) +
         " target_session_attrs=any";
}

// The first argument must be the program's path, since posix_spawn does not search PATH. A program
// ended by a signal gives -1, like one that could not be started.
int PgCluster::run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PgCluster::psql(const std::string& conninfo, const std::string& sql) const {
  // -X keeps the user's psqlrc from changing the outcome, and ON_ERROR_STOP makes an SQL error
  // show in the exit status.
  return run({bin_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-c", sql});
}

void PgCluster::server(const std::string& which, const std::string& action) const {
  if (script_.empty() || run({script_, "server", state_, which, action}) != 0) {
    throw std::runtime_error("cannot " + action + " the test cluster's " + which);
  }
}

void PgCluster::logStatements(const std::string& db) const {
  // The setting is read when a session starts, so connections already open go on as before.
  exec(admin("postgres"), "ALTER DATABASE " + db + " SET log_statement = 'all'");
}

long PgCluster::loggedStatements(const std::string& db) const {
  std::ifstream in(log_);
  if (!in) throw std::runtime_error("cannot read the test cluster's log " + log_);
  long count = 0;
  // The "] " in front ties the match to the whole database name: "yol_7_1" does not match a line
  // of "xyol_7_1". The server writes "statement:" for simple queries and "execute" for those of
  // the extended protocol, so both are counted.
  const std::string statement = "] " + db + " LOG:  statement: ";
  const std::string execute = "] " + db + " LOG:  execute ";
  for (std::string line; std::getline(in, line);) {
    if (line.find(statement) != std::string::npos || line.find(execute) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

std::string PgCluster::exec(const std::string& conninfo, const std::string& sql) {
  // libpq gives an object even for most failed connections, and the error message is read from it,
  // so it is owned before the status is checked.
  std::unique_ptr<PGconn, ConnectionFinish> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("cannot connect to the test cluster: ") +
                             PQerrorMessage(conn.get()));
  }
  // Without this, libpq prints the server's notices on stderr.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, ResultClear> result(PQexec(conn.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("postgres: " + std::string(PQerrorMessage(conn.get())) +
                             " in: " + sql);
  }
  // The value is copied before the result is cleared. An SQL NULL also comes back as "".
  return status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0
             ? std::string(PQgetvalue(result.get(), 0, 0))
             : std::string();
}

PgDatabase::PgDatabase() {
  static std::atomic<int> counter{0};
  // The process id keeps test programs that run at the same time apart, and the counter keeps
  // databases within one program apart: "yol_4711_0", then "yol_4711_1". Such names need no quotes
  // in SQL.
  name_ = "yol_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  const PgCluster& cluster = PgCluster::instance();
  // CREATE DATABASE cannot run inside a transaction, so it is sent as the only statement of its
  // call.
  PgCluster::exec(cluster.admin("postgres"), "CREATE DATABASE " + name_ + " OWNER " +
                                                 cluster.writerRole() + " TEMPLATE template1");
}

PgDatabase::~PgDatabase() {
  try {
    // FORCE ends sessions still connected, which would otherwise make the drop fail. No exception
    // may leave a destructor, hence the catch.
    PgCluster::exec(PgCluster::instance().admin("postgres"),
                    "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster goes away with the test run anyway.
  }
}

}  // namespace testsupport
