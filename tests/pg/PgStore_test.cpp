// What only the PostgreSQL backend has: the confinement of criteria on a
// server, its failure codes, its locks and timeouts, and the writer's ids and
// texts compared with SQLite's.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "GroupText.h"
#include "PgCluster.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDBInterApi.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"
#include "settingsdb/StoreLocation.h"
#include "yolconfig/YolConfig.h"

namespace oxilsettingsdb {

using OxilSetting::SettingDBInterApi;
namespace {

using testsupport::FixtureTree;
using testsupport::PgCluster;
using testsupport::PgDatabase;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

std::string describe(const std::list<SimGroup>& groups) {
  return testsupport::describeGroups(groups);
}

// The whole store and its change token, as a reader sees them.
std::string snapshot(const std::string& location) {
  std::unique_ptr<SettingsStore> store;
  // EXPECT records a failure but lets the function go on, which is why the null check follows
  // before the store is used. A store that cannot be opened yields an empty string, and the test
  // has already failed by then.
  EXPECT_EQ(openSettingsStore(location, store), kSettingDbOk) << locationForMessages(location);
  if (!store) return "";
  std::list<SimGroup> groups;
  std::uint64_t token = 0;
  EXPECT_EQ(store->selectAll(groups), kSettingDbOk);
  // The token is part of the text, so comparing two snapshots also notices a commit that left the
  // same groups behind.
  EXPECT_EQ(store->changeToken(token), kSettingDbOk);
  return describe(groups) + "token " + std::to_string(token) + "\n";
}

// A connection of the test's own that holds what it took until destroyed.
class Session {
 public:
  // A failed connection is recorded as a test failure, but the object still exists. libpq wants
  // PQfinish even for a connection that failed, so the destructor calls it without asking.
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_);
  }
  // Closing the connection makes the server roll back an open transaction and drop its locks. The
  // tests rely on this and end a lock by leaving the block that holds the Session.
  ~Session() { PQfinish(conn_); }
  // A copy would close the same connection a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  std::string run(const std::string& sql) {
    // PQexec accepts several statements in one string and returns the result of the last. After
    // "BEGIN; LOCK TABLE ..." the transaction therefore stays open, and the lock is held across
    // later calls.
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    // Gives the first column of the first row. No rows, a command without rows and an error all
    // give an empty string. The text is copied here because PQclear below frees the memory it
    // points into.
    std::string value = status == PGRES_TUPLES_OK && PQntuples(result) > 0
                            ? std::string(PQgetvalue(result, 0, 0))
                            : std::string();
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQerrorMessage(conn_) << " in " << sql;
    }
    PQclear(result);
    return value;
  }

 private:
  PGconn* conn_;
};

// Ids follow the order of this list, so /oxil/sac/services/A/ is group 3, as a test below expects.
// The tree includes a name used twice in one group, a path that differs from its sibling in letter
// case, and a group with no entries.
const FixtureTree kTree = {
    {"/oxil/sac/services/b/", {{"svctype", "t"}, {"svcagent", "a"}, {"svctype", "u"}}},
    {"/oxil/agents/a/", {{"agenthandle", "2"}, {"other", "x"}, {"agentid", "1"}}},
    {"/oxil/sac/services/A/", {{"svctype", "t"}}},
    {"/oxil/empty/", {}},
};

TEST(PgConfinementTest, HostileCriteriaAreRefusedAndChangeNothing) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  // The row holds the path of a real group. A criterion that managed to read this table would
  // match that group and return it, so a leak would show as a result that is not empty.
  store.exec("CREATE TABLE secret(x text); INSERT INTO secret VALUES ('/oxil/sac/services/b/')");
  // The SettingDBInterApi below is given no location, so the store has to be made the active one
  // before initialize().
  store.activate();
  const std::string before = snapshot(store.location());
  const char* hostile[] = {
      // a second statement, or one that writes
      "1); DELETE FROM tbl_setting_para; --",
      "1) ; SELECT 1",
      "1; DELETE FROM tbl_setting_para",
      "tbl_setting_group.id IN (SELECT id FROM tbl_setting_group FOR UPDATE)",
      // other relations, system catalogs included, directly or through views
      "tbl_setting_group.name IN (SELECT x FROM secret)",
      "EXISTS (TABLE secret)",
      "EXISTS (SELECT 1 FROM tbl_setting_version)",
      "tbl_setting_group.name IN (SELECT relname FROM pg_class)",
      "EXISTS (SELECT 1 FROM pg_roles)",
      "EXISTS (SELECT 1 FROM pg_catalog.pg_authid)",
      "tbl_setting_group.name IN (SELECT table_name FROM information_schema.tables)",
      "tbl_setting_group.id IN (SELECT oid::bigint FROM pg_class)",
      // functions with side effects, or that read elsewhere
      "set_config('statement_timeout', '0', false) IS NOT NULL",
      "pg_advisory_lock(42) IS NULL",
      "pg_notify('yolconfig', 'x') IS NULL",
      "pg_cancel_backend(pg_backend_pid())",
      "pg_sleep(30) IS NULL",
      "query_to_xml('SELECT * FROM secret', true, true, '') IS NOT NULL",
      "table_to_xml('secret', true, true, '') IS NOT NULL",
      "current_setting('data_directory') = ''",
      "lo_import('/etc/passwd') > 0",
      "tbl_setting_group.id IN (SELECT * FROM generate_series(1, 3))",
      // recursion
      "tbl_setting_group.id IN (WITH RECURSIVE c AS (SELECT 1 AS x UNION ALL "
      "SELECT x + 1 FROM c WHERE x < 5) SELECT x FROM c)",
      // not SQL at all
      "1 +",
  };
  // One object for all: each refusal leaves its read usable.
  SettingDBInterApi db(1);
  ASSERT_EQ(db.initialize(), kSettingDbOk);
  for (const char* criteria : hostile) {
    // A new list on each pass, so that the check for emptiness speaks of this criterion alone.
    std::list<SimGroup> groups;
    EXPECT_EQ(db.GetInfoByCritia(criteria, groups), kSettingDbRefused) << criteria;
    EXPECT_TRUE(groups.empty()) << criteria;
  }
  std::list<SimGroup> groups;
  // An allowed subquery after all the refusals shows two things: the object still reads, and
  // subqueries on the settings tables themselves are accepted. Lowercased, the paths of groups 1
  // and 3 match '/oxil/sac/%' and that of group 2 does not, so max gives 3.
  ASSERT_EQ(db.GetInfoByCritia("tbl_setting_group.id IN (SELECT max(g.id) FROM tbl_setting_group g "
                               "WHERE lower(g.name) LIKE '/oxil/sac/%')",
                               groups),
            kSettingDbOk);
  EXPECT_EQ(describe(groups), "3 /oxil/sac/services/A/: svctype=t\n");
  EXPECT_EQ(snapshot(store.location()), before);
  // Session-level advisory locks survive a rollback, and db is still connected here. Had the
  // pg_advisory_lock(42) criterion run, its lock would still be counted. pg_locks covers the whole
  // server, so the query can be asked from another database.
  EXPECT_EQ(PgCluster::exec(PgCluster::instance().admin("postgres"),
                            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"),
            "0");
}

TEST(PgStoreTest, FailuresGiveTheListingsCodes) {
  const PgCluster& cluster = PgCluster::instance();
  PgDatabase bare;  // no tables
  PgDatabase foreign;
  // Tables the reader was never given.
  PgCluster::exec(
      cluster.admin(foreign.name()),
      "CREATE TABLE tbl_setting_group(id bigint, name text); "
      "CREATE TABLE tbl_setting_para(id bigint, group_id bigint, name text, value text); "
      "CREATE TABLE tbl_setting_version(id int, version bigint)");
  // The added letter spoils the password only as long as reader() puts the password last in its
  // string.
  const std::string wrongPassword = cluster.reader(bare.name()) + "x";
  struct Case {
    const char* what;
    std::string location;
    int code;
  };
  // The codes are plain numbers because the printed message carries them: "no tables" has to end
  // in "fail to init DBAPI.3". Tables that exist but may not be read count as 2, not 3.
  const Case cases[] = {
      {"no server there", "host=/nonexistent/dir dbname=x user=u password=s3cret", 2},
      {"no such database", cluster.reader("yol_none"), 2},
      {"wrong password", wrongPassword, 2},
      {"malformed URI", "postgresql://u:s3cret@%2Ftmp/x?bogus=1", 2},
      {"malformed key=value string", "host=/tmp dbname=x password=s3cret bogus", 2},
      {"no tables", cluster.reader(bare.name()), 3},
      {"tables the role may not read", cluster.reader(foreign.name()), 2},
  };
  for (const Case& c : cases) {
    // get_svcinfo takes no location, so each case reaches it through the environment.
    setenv("OXIL_SETTINGS_DB", c.location.c_str(), 1);
    std::list<ServiceTypeInfo> records;
    std::ostringstream captured;
    // std::cout writes into a buffer local to this pass. It is put back right after the call,
    // before any check can print and before the buffer is destroyed, or cout would be left
    // pointing at freed memory.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    const int result = get_svcinfo(&records);
    std::cout.rdbuf(old);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(captured.str(),
              "YolConfig::getSvcTypeInfo() fail to init DBAPI." + std::to_string(c.code) + "\n")
        << c.what;
    std::unique_ptr<SettingsStore> store;
    std::string error;
    // The same location opened directly has to give the same code as the one in the printed
    // message, this time with an error text.
    EXPECT_EQ(openSettingsStore(c.location, store, error), c.code) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    // Some cases carry the literal password, others the cluster's own. Both are searched for in
    // every case, in the error text as well as in the form of the location meant for messages.
    for (const std::string& secret : {std::string("s3cret"), cluster.readerPassword()}) {
      EXPECT_EQ(error.find(secret), std::string::npos) << c.what << ": " << error;
      EXPECT_EQ(locationForMessages(c.location).find(secret), std::string::npos) << c.what;
    }
  }
}

TEST(PgStoreTest, OneObjectReadsOneStateWhileAnotherWriterCommits) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  store.activate();
  SettingDBInterApi db(1);
  ASSERT_EQ(db.initialize(), kSettingDbOk);
  // This commit falls between initialize() of db and its first query. The query must still answer
  // from the older state.
  store.rewrite({{"/oxil/sac/services/new/", {{"svctype", "t"}}}});
  std::list<SimGroup> groups;
  ASSERT_EQ(db.GetInfoByCritia("1", groups), kSettingDbOk);
  // Three groups are the old tree's answer; the rewritten store holds one group only. An object
  // initialized after the commit sees that one, as checked below.
  EXPECT_EQ(groups.size(), 3u) << describe(groups);
  SettingDBInterApi fresh(1);
  ASSERT_EQ(fresh.initialize(), kSettingDbOk);
  groups.clear();
  ASSERT_EQ(fresh.GetInfoByCritia("1", groups), kSettingDbOk);
  EXPECT_EQ(describe(groups), "1 /oxil/sac/services/new/: svctype=t\n");
}

TEST(PgStoreTest, UriAndKeyValueFormsReadTheSameStore) {
  SettingsFixture store(testsupport::sampleTree(), StoreKind::kPostgres);
  const std::string& location = store.location();
  // Cuts the database name out of the key=value string. The 7 is the length of "dbname=", and the
  // name runs to the next space: in "dbname=abc user=u" it starts at 7, the space is at 10, and
  // three characters are taken. Without a following space, substr takes the rest.
  const std::size_t from = location.find("dbname=") + 7;
  const std::string uri =
      PgCluster::instance().readerUri(location.substr(from, location.find(' ', from) - from));
  EXPECT_EQ(storeBackendOf(uri), StoreBackend::kPostgres);
  EXPECT_EQ(snapshot(uri), snapshot(location));
}

TEST(PgStoreTest, ReadersWaitForLocksOnlySoLongAndNeverForWriters) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  store.activate();
  {
    // Another writer's lock, as the writer seam takes it: readers go on.
    Session writer(store.writerLocation());
    // SHARE ROW EXCLUSIVE conflicts with itself and with the locks of writes, but not with the
    // ACCESS SHARE lock of a plain SELECT. Hence the reader below succeeds while the second writer
    // fails.
    writer.run("BEGIN; LOCK TABLE tbl_setting_group, tbl_setting_para IN SHARE ROW EXCLUSIVE MODE");
    SettingDBInterApi db(1);
    EXPECT_EQ(db.initialize(), kSettingDbOk);
    std::unique_ptr<SettingsWriter> second;
    std::string error;
    // Opening a writer succeeds while the other holds its lock; the conflict appears only at the
    // first write.
    ASSERT_EQ(openSettingsWriter(store.writerLocation(), false, second, error), kSettingDbOk);
    EXPECT_EQ(second->setEntry("/g/", "k", "v"), kSettingDbQueryFailed);
    EXPECT_NE(second->lastError().find("another program is writing it"), std::string::npos)
        << second->lastError();
  }
  {
    // A schema change holds everyone off: the read gives up after its wait.
    Session admin(store.writerLocation());
    // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so here initialize() itself has to
    // fail.
    admin.run("BEGIN; LOCK TABLE tbl_setting_group IN ACCESS EXCLUSIVE MODE");
    SettingDBInterApi db(1);
    EXPECT_EQ(db.initialize(), kSettingDbQueryFailed);
  }
  // The block above has ended and closed the session with its lock, so a new object can read
  // again.
  SettingDBInterApi db(1);
  EXPECT_EQ(db.initialize(), kSettingDbOk);
}

// The session's bounds and read-only mode travel as startup options beside
// the location's own: the location's options apply, and ours hold over what
// they say of the same settings.
TEST(PgStoreTest, TheSessionsBoundsHoldBesideTheLocationsOwnOptions) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  // The location's own apply: tables looked for where there are none.
  std::unique_ptr<SettingsStore> reader;
  EXPECT_EQ(openSettingsStore(store.location() + " options='-c search_path=nowhere'", reader),
            kSettingDbNotSettingsDb);
  const std::string location = store.location() +
                               " options='-c lock_timeout=0 -c statement_timeout=0 "
                               "-c default_transaction_read_only=off'";
  // The reader is opened before the lock is taken, so that the wait measured below belongs to
  // selectAll and not to opening the store.
  ASSERT_EQ(openSettingsStore(location, reader), kSettingDbOk);
  Session admin(store.writerLocation());
  admin.run("BEGIN; LOCK TABLE tbl_setting_group IN ACCESS EXCLUSIVE MODE");
  std::list<SimGroup> groups;
  const auto started = std::chrono::steady_clock::now();
  // The admin session keeps its lock until the ROLLBACK further down. Were lock_timeout=0 from the
  // location in force, this call would wait without end and the test would hang.
  EXPECT_EQ(reader->selectAll(groups), kSettingDbQueryFailed);
  // The 2 s lock wait bound, not the location's "none", with a wide margin.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  admin.run("ROLLBACK");
}

// The same writes through the writer seam on each backend.
std::string writeAndReadBack(StoreKind kind) {
  SettingsFixture store({{"/a/", {{"k", "1"}, {"k", "2"}}}, {"/b/", {{"x", "y"}}}}, kind);
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  EXPECT_EQ(openSettingsWriter(store.writerLocation(), false, writer, error), kSettingDbOk)
      << error;
  if (!writer) return "";
  std::string log;
  // Each step adds its name and return code to the log, so a step that fails on one backend only
  // shows up as a difference in the returned text.
  auto step = [&](const char* what, int code) {
    log += std::string(what) + " " + std::to_string(code) + "\n";
  };
  // The last group's entries are the last ids: replacing it reuses them.
  step("replace last", writer->replaceGroups({{"", "/b/", {{"x", "z"}, {"w", "v"}}}}));
  step("replace first and add",
       writer->replaceGroups({{"", "/a/", {{"k", "3"}}}, {"", "/c/", {{"q", "r"}}}}));
  step("set last of a name", writer->setEntry("/a/", "k", "4"));
  step("set new name", writer->setEntry("/b/", "n", "o"));
  step("set new group", writer->setEntry("/d/", "m", ""));
  // One call naming the same path twice is refused with 6, and /e/ must not use up an id: the next
  // new group still gets 5.
  step("path twice", writer->replaceGroups({{"", "/e/", {}}, {"", "/e/", {}}}));
  // Holds characters that SQL quoting, LIKE patterns and line-based formats treat specially, two
  // multibyte UTF-8 characters and a long tail. It serves as path, name and value at once, next to
  // an entry whose name and value are both empty.
  const std::string texts = "'\\%_\t\n\"=[]#;  \xc3\xa9\xe2\x82\xac" + std::string(3000, 'x');
  step("texts", writer->replaceGroups({{"", texts, {{texts, texts}, {"", ""}}}}));
  std::unique_ptr<SettingsStore> reader;
  EXPECT_EQ(openSettingsStore(store.location(), reader), kSettingDbOk);
  std::list<SimGroup> groups;
  if (reader) {
    EXPECT_EQ(reader->selectAll(groups), kSettingDbOk);
  }
  std::string ids;
  for (const SimGroup& g : groups) ids += g.groupId + " ";
  std::list<SimGroup> exact;
  if (reader) {
    // The path contains % and _, so this lookup also shows that the path is compared as plain text
    // and not as a pattern.
    EXPECT_EQ(reader->selectGroup(texts, exact), kSettingDbOk);
  }
  return log + ids + "\n" + describe(groups) + describe(exact);
}

TEST(PgWriterTest, TheSameWritesGiveTheSameStoreOnBothBackends) {
  const std::string onSqlite = writeAndReadBack(StoreKind::kSqlite);
  const std::string onPostgres = writeAndReadBack(StoreKind::kPostgres);
  EXPECT_EQ(onPostgres, onSqlite);
  // Compares the log up to the end of its "texts" line, leaving out the newline. The codes are
  // spelled out for SQLite alone, since the comparison above already ties PostgreSQL to them.
  EXPECT_EQ(onSqlite.substr(0, onSqlite.find('\n', onSqlite.find("texts"))),
            "replace last 0\nreplace first and add 0\nset last of a name 0\nset new name 0\n"
            "set new group 0\npath twice 6\ntexts 0");
  // The ids are /a/ 1, /b/ 2, /c/ 3, /d/ 4 and the group of special texts 5. Replacing a group
  // keeps its id, and the refused step leaves no gap.
  EXPECT_NE(onSqlite.find("\n1 2 3 4 5 \n"), std::string::npos) << onSqlite;
}

// init asks only of files; on PostgreSQL the question is refused, not
// answered with an empty list that would pass for "nothing foreign".
TEST(PgWriterTest, ForeignTablesAreRefused) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  store.exec("CREATE TABLE customers(id integer)");
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(store.writerLocation(), false, writer, error), kSettingDbOk)
      << error;
  // Filled beforehand, so that the test can see the refusal empty the list rather than leave old
  // names in it.
  std::vector<std::string> names = {"left over"};
  EXPECT_EQ(writer->foreignTables(names), kSettingDbRefused);
  EXPECT_TRUE(names.empty());
  EXPECT_NE(writer->lastError().find("PostgreSQL"), std::string::npos) << writer->lastError();
}

TEST(PgWriterTest, TextsPostgresCannotHoldAreRefusedAndChangeNothing) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  const std::string before = snapshot(store.location());
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(store.writerLocation(), false, writer, error), kSettingDbOk);
  // The explicit length keeps the NUL and the b; built from the literal alone, the string would
  // end after "a".
  const std::string nul("a\0b", 3);
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, and nothing follows it here, so the text
  // is invalid.
  const std::string latin1 = "caf\xe9";
  struct Case {
    const char* what;
    int code;
    const char* reason;
    std::function<int()> write;
  };
  const Case cases[] = {
      {"NUL in a value", kSettingDbRefused, "NUL",
       [&] {
         // The valid group comes first in the call. If it were kept when the second one fails,
         // /new/ would appear in the closing snapshot, so the test also proves that a call is
         // applied whole or not at all.
         return writer->replaceGroups({{"", "/new/", {{"k", "v"}}}, {"", "/x/", {{"k", nul}}}});
       }},
      {"NUL in a path", kSettingDbRefused, "NUL", [&] { return writer->setEntry(nul, "k", "v"); }},
      {"not UTF-8", kSettingDbQueryFailed, "invalid byte sequence",
       [&] {
         return writer->replaceGroups({{"", "/new/", {{"k", "v"}}}, {"", "/x/", {{"k", latin1}}}});
       }},
  };
  for (const Case& c : cases) {
    // The two kinds of bad text differ in code and reason: a NUL is refused, while invalid UTF-8
    // comes back as a failed query. The writer stays usable from one case to the next.
    EXPECT_EQ(c.write(), c.code) << c.what;
    EXPECT_NE(writer->lastError().find(c.reason), std::string::npos)
        << c.what << ": " << writer->lastError();
  }
  EXPECT_EQ(snapshot(store.location()), before);
  // Such a path names no group.
  std::unique_ptr<SettingsStore> reader;
  ASSERT_EQ(openSettingsStore(store.location(), reader), kSettingDbOk);
  for (const std::string& path : {nul, latin1}) {
    std::list<SimGroup> groups;
    // Looking up a text that cannot be stored is no error: the call succeeds and finds nothing.
    EXPECT_EQ(reader->selectGroup(path, groups), kSettingDbOk);
    EXPECT_TRUE(groups.empty());
  }
}

TEST(PgStoreTest, TheChangeTokenMovesWithEveryCommitAndOnlyThen) {
  SettingsFixture store(kTree, StoreKind::kPostgres);
  std::unique_ptr<SettingsStore> reader;
  ASSERT_EQ(openSettingsStore(store.location(), reader), kSettingDbOk);
  std::uint64_t first = 0, again = 0, after = 0, inRead = 0;
  ASSERT_EQ(reader->changeToken(first), kSettingDbOk);
  std::list<SimGroup> groups;
  ASSERT_EQ(reader->selectAll(groups), kSettingDbOk);
  ASSERT_EQ(reader->changeToken(again), kSettingDbOk);
  // Reading alone must not move the token.
  EXPECT_EQ(again, first);
  ASSERT_EQ(reader->beginRead(), kSettingDbOk);
  // The change is made with plain SQL, not through the writer, and commits while the read is open.
  // The token has to move for such a change too.
  store.exec("UPDATE tbl_setting_para SET value = 'w' WHERE name = 'other'");
  // Inside a read the token belongs to its snapshot...
  ASSERT_EQ(reader->changeToken(inRead), kSettingDbOk);
  EXPECT_EQ(inRead, first);
  // The read must end before the token is asked for again, since the open snapshot would go on
  // giving the old value.
  reader->endRead();
  // ...and after it shows the commit.
  ASSERT_EQ(reader->changeToken(after), kSettingDbOk);
  EXPECT_NE(after, first);
}

// A store written through the writer seam, tables and all.
void writeStore(const std::string& location, const std::list<SimGroup>& groups) {
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  // The flag is true here, unlike for the writers above, because the database has no tables until
  // createSchema() makes them. A failed ASSERT leaves only this function; the calling test goes
  // on.
  ASSERT_EQ(openSettingsWriter(location, true, writer, error), kSettingDbOk) << error;
  ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
  ASSERT_EQ(writer->replaceGroups(groups), kSettingDbOk) << writer->lastError();
}

// The service names its agent by svcagent, and the group under /oxil/agents/ with that name
// supplies the id. With "12", a lookup of alarm gives agent 12 and module 3.
std::list<SimGroup> alarmServedBy(const std::string& agentId) {
  return {{"", "/oxil/sac/services/alarm/", {{"svcagent", "ag1"}, {"moduleid", "3"}}},
          {"", "/oxil/agents/ag1/", {{"agentid", agentId}}}};
}

// Result, agent id and module id in one text, so a good lookup reads "0 12 3".
std::string lookUpAlarm() {
  std::uint16_t agentId = 0, moduleId = 0;
  const int result = get_svcinfo_new("alarm", &agentId, &moduleId);
  return std::to_string(result) + " " + std::to_string(agentId) + " " + std::to_string(moduleId);
}

TEST(PgStoreTest, TheCacheFollowsADatabaseDroppedAndMadeAnewUnderIt) {
  // A database that went away cannot be told from a server that cannot be
  // reached: without stale answers (read at the cache's first use), the
  // lookup fails at once.
  setenv("OXIL_SETTINGS_STALE_IF_ERROR", "0", 1);
  const PgCluster& cluster = PgCluster::instance();
  PgDatabase database;
  writeStore(cluster.writer(database.name()), alarmServedBy("12"));
  setenv("OXIL_SETTINGS_DB", cluster.reader(database.name()).c_str(), 1);
  // This first lookup fills the cache and leaves it connected, which the following steps depend
  // on.
  EXPECT_EQ(lookUpAlarm(), "0 12 3");
  // Dropping it ends the cache's connection to it.
  PgCluster::exec(cluster.admin("postgres"), "DROP DATABASE " + database.name() + " WITH (FORCE)");
  // Only the result is compared, so the test says nothing about the two ids after a failed lookup.
  EXPECT_EQ(lookUpAlarm().substr(0, 3), "-1 ");
  // The name is the same as before, so the location in the environment still fits. The writer role
  // owns the new database and can create its tables there.
  PgCluster::exec(cluster.admin("postgres"),
                  "CREATE DATABASE " + database.name() + " OWNER " + cluster.writerRole());
  writeStore(cluster.writer(database.name()), alarmServedBy("13"));
  // Both databases were filled by the same calls, and only the agent id differs. An answer of 13
  // shows that the cache reconnected and did not serve the old 12.
  EXPECT_EQ(lookUpAlarm(), "0 13 3");
}

}  // namespace
}  // namespace oxilsettingsdb
