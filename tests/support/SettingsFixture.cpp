/*
 * Builds settings stores with known content for tests, on SQLite or PostgreSQL, and offers helpers
 * to read, change and open them. A SettingsFixture makes the schema first, then inserts the tree
 * in one transaction through a direct database connection. On SQLite the file lies in the
 * fixture's temporary directory and readers and writers share its path; on PostgreSQL the fixture
 * owns a PgDatabase, and the two locations differ by role. Later changes each open a connection of
 * their own, so a store under test sees them as coming from outside.
 */
#include "SettingsFixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "PgCluster.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace testsupport {

std::string sqliteValue(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "(cannot open)";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    // If the SQL did not compile, the statement is null and stepping it fails too, so both kinds
    // of error end in SQLite's message.
    const char* text = sqlite3_step(statement) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                           : sqlite3_errmsg(db);
    // The text belongs to the statement, so it is copied before the statement is finalized.
    value = text != nullptr ? text : "(null)";
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

bool sqliteExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  char* message = nullptr;
  // When opening fails, the SQL is not run and `message` stays null; the error text then comes
  // from the handle.
  const bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok) {
    ADD_FAILURE() << file << ": " << sql << ": "
                  << (message != nullptr ? message : sqlite3_errmsg(db));
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

std::unique_ptr<oxilsettingsdb::SettingsStore> openReader(const std::string& location) {
  std::unique_ptr<oxilsettingsdb::SettingsStore> store;
  std::string error;
  EXPECT_EQ(oxilsettingsdb::openSettingsStore(location, store, error), oxilsettingsdb::kSettingDbOk)
      << error;
  return store;
}

std::unique_ptr<oxilsettingsdb::SettingsWriter> openWriter(const std::string& location) {
  std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
  std::string error;
  // The second argument is false here, while the fixture's constructor passes true for a database
  // that has no tables yet.
  EXPECT_EQ(oxilsettingsdb::openSettingsWriter(location, false, writer, error),
            oxilsettingsdb::kSettingDbOk)
      << error;
  return writer;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "yolconfig-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // name.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // With an error_code, a failed removal is reported there instead of thrown from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Runs all statements in `sql`, up to the first that fails. The message is copied before it is
// freed, so that the exception can carry it.
void run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error("sqlite: " + text + " in: " + sql);
  }
}

class Connection {
 public:
  explicit Connection(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + file);
    // Another connection may hold the lock for a moment; a statement then retries for up to 5000
    // ms before it fails as busy.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Expects the caller to have begun a transaction, so that other connections see the whole tree or
// nothing of it. The ids are left to SQLite, which is why each group goes in before its entries.
void insertTree(sqlite3* db, const FixtureTree& tree) {
  sqlite3_stmt* group = nullptr;
  sqlite3_stmt* para = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tbl_setting_group(name) VALUES(?1)", -1, &group, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO tbl_setting_para(group_id, name, value) VALUES(?1, ?2, ?3)",
                     -1, &para, nullptr);
  for (const FixtureGroup& g : tree) {
    // The length is passed, so the text need not end at a null byte, and SQLITE_TRANSIENT makes
    // SQLite take its own copy.
    sqlite3_bind_text(group, 1, g.path.data(), static_cast<int>(g.path.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(group) != SQLITE_DONE) throw std::runtime_error("insert group " + g.path);
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(group);
    // Read before the entries go in, since each of their inserts changes the last row id.
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    for (const auto& [name, value] : g.entries) {
      sqlite3_bind_int64(para, 1, id);
      sqlite3_bind_text(para, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(para, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(para) != SQLITE_DONE) throw std::runtime_error("insert entry " + name);
      sqlite3_reset(para);
    }
  }
  sqlite3_finalize(group);
  sqlite3_finalize(para);
}

// Keeps one connection over several statements, which a transaction needs; PgCluster::exec opens a
// new one for each call.
class PgWriterConnection {
 public:
  explicit PgWriterConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      throw std::runtime_error(std::string("postgres: ") + PQerrorMessage(conn_));
    }
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgWriterConnection() { PQfinish(conn_); }
  PgWriterConnection(const PgWriterConnection&) = delete;
  PgWriterConnection& operator=(const PgWriterConnection&) = delete;

  // Without parameters, `sql` may hold several statements separated by semicolons, as in
  // rewrite(). With parameters it must be a single one, a limit of PQexecParams. An error throws.
  void run(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    // These pointers refer to the strings in `params`, which must stay unchanged until the query
    // has run.
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* result = params.empty()
                           ? PQexec(conn_, sql.c_str())
                           : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                                          nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    // The error text belongs to the connection, not the result, so it can still be read after
    // this.
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("postgres: " + std::string(PQerrorMessage(conn_)) + " in: " + sql);
    }
  }

  void insertTree(const FixtureTree& tree) {
    // Ids are given outright instead of left to the server. Entries are numbered across groups: in
    // sampleTree() the first two groups have two entries each, so the third group's start at 5.
    long entry = 0;
    for (std::size_t group = 0; group < tree.size(); ++group) {
      const std::string id = std::to_string(group + 1);
      // Parameters are sent as text without types, so the casts tell the server to read the ids as
      // numbers.
      run("INSERT INTO tbl_setting_group(id, name) VALUES($1::bigint, $2)", {id, tree[group].path});
      for (const auto& [name, value] : tree[group].entries) {
        run("INSERT INTO tbl_setting_para(id, group_id, name, value) "
            "VALUES($1::bigint, $2::bigint, $3, $4)",
            {std::to_string(++entry), id, name, value});
      }
    }
  }

 private:
  PGconn* conn_;
};

}  // namespace

StoreKind defaultStoreKind() {
  return testsOnPostgres() ? StoreKind::kPostgres : StoreKind::kSqlite;
}

// Follows the run's setting; a test that needs one particular backend uses the other constructor.
SettingsFixture::SettingsFixture(const FixtureTree& tree)
    : SettingsFixture(tree, defaultStoreKind()) {}

SettingsFixture::SettingsFixture(const FixtureTree& tree, StoreKind kind) {
  if (kind == StoreKind::kSqlite) {
    location_ = writerLocation_ = dir_.path() + "/settings.db";
    Connection db(location_);
    run(db.get(), oxilsettingsdb::settingsSchemaSql());
    // One transaction for the whole tree also spares SQLite a commit for each row.
    run(db.get(), "BEGIN");
    insertTree(db.get(), tree);
    run(db.get(), "COMMIT");
    return;
  }
  // Held by a member from here on, so if a later step throws, the database is still dropped.
  database_ = std::make_unique<PgDatabase>();
  const PgCluster& cluster = PgCluster::instance();
  location_ = cluster.reader(database_->name());
  writerLocation_ = cluster.writer(database_->name());
  // The tables as the store's own tool makes them.
  std::unique_ptr<oxilsettingsdb::SettingsWriter> writer;
  std::string error;
  if (oxilsettingsdb::openSettingsWriter(writerLocation_, true, writer, error) != 0 ||
      writer->createSchema() != 0) {
    // Without a writer, opening it was what failed and `error` has the reason; otherwise the
    // writer itself has it.
    throw std::runtime_error("cannot create the settings tables: " +
                             (writer ? writer->lastError() : error));
  }
  // The writer has done its part once the tables exist; the rows go in through plain SQL instead.
  writer.reset();
  PgWriterConnection db(writerLocation_);
  db.run("BEGIN");
  db.insertTree(tree);
  db.run("COMMIT");
}

// Defined here because the header only declares PgDatabase, and unique_ptr needs the complete type
// to delete it.
SettingsFixture::~SettingsFixture() = default;

void SettingsFixture::rewrite(const FixtureTree& tree) {
  if (database_) {
    PgWriterConnection db(writerLocation_);
    db.run("BEGIN");
    // Entries go before the groups that their group_id refers to. The ids of the new tree then
    // start from 1 again, as insertTree() sets them.
    db.run("DELETE FROM tbl_setting_para; DELETE FROM tbl_setting_group;");
    db.insertTree(tree);
    db.run("COMMIT");
    return;
  }
  Connection db(location_);
  // IMMEDIATE takes the write lock at once, so any wait for another writer happens here and not
  // halfway through the change.
  run(db.get(), "BEGIN IMMEDIATE");
  run(db.get(), "DELETE FROM tbl_setting_para; DELETE FROM tbl_setting_group;");
  insertTree(db.get(), tree);
  run(db.get(), "COMMIT");
}

void SettingsFixture::exec(const std::string& sql) {
  if (database_) {
    // The temporary connection closes at the end of this statement, so session settings made by
    // `sql` do not last.
    PgWriterConnection(writerLocation_).run(sql);
    return;
  }
  Connection db(location_);
  run(db.get(), sql);
}

void SettingsFixture::activate() const {
  // Replaces any earlier value for the whole process. The destructor does not take it back, so the
  // next store must be activated in its turn.
  setenv(oxilsettingsdb::kSettingsDbVariable, location_.c_str(), 1);
}

// The order matters, as ids follow it. Several groups are there for an edge case: "locale" has no
// final '/', "trace" and "Trace" (with "ag2" and "AG2") differ only in case, "billing" has a
// moduleid above 65535 and "trace" a negative one, ag2 has two agentid entries, 21 and 23, and ag3
// has none. "/oxil/other/" has a service's entries but lies outside the service paths.
FixtureTree sampleTree() {
  return {
      {"/oxil/sac/", {{"svctype", "reserved"}, {"svcagent", "ag1"}}},
      {"/oxil/sac/services/", {{"svctype", "reserved"}, {"svcagent", "ag1"}}},
      {"/oxil/sac/services/alarm/",
       {{"svctype", "alarmsvc"}, {"svcagent", "ag1"}, {"moduleid", "3"}}},
      {"/oxil/sac/services/billing/",
       {{"moduleid", "70000"}, {"svctype", "billsvc"}, {"svcagent", "ag2"}}},
      {"/oxil/sac/services/locale", {{"svctype", "localesvc"}, {"svcagent", "ag1"}}},
      {"/oxil/sac/services/orphan/",
       {{"svctype", "orphansvc"}, {"svcagent", "nobody"}, {"moduleid", "9"}}},
      {"/oxil/sac/services/plain/", {{"svctype", "plainsvc"}, {"svcagent", "ag3"}}},
      {"/oxil/sac/services/noagent/", {{"svctype", "x"}}},
      {"/oxil/node1/sac/svcmgr/", {{"svctype", "reserved"}, {"svcagent", "ag1"}}},
      {"/oxil/node1/sac/trace/",
       {{"svctype", "tracesvc"}, {"svcagent", "ag2"}, {"moduleid", "-5"}}},
      {"/oxil/node1/sac/Trace/", {{"svctype", "casesvc"}, {"svcagent", "AG2"}, {"moduleid", "4"}}},
      {"/oxil/agents/ag1/", {{"agentid", "12"}, {"agenthandle", "7"}}},
      {"/oxil/agents/ag2/", {{"agentid", "21"}, {"agenthandle", "22"}, {"agentid", "23"}}},
      {"/oxil/agents/ag3/", {{"agenthandle", "31"}}},
      {"/oxil/other/", {{"svctype", "notaservice"}, {"svcagent", "ag1"}}},
  };
}

}  // namespace testsupport
