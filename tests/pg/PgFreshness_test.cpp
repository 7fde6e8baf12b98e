// How a PostgreSQL store tells a change: the change check of the store seam
// (notices, the version query, stores without a version row), and long-lived
// hosts that must see every commit, across dropped connections, a frozen
// server and fork().
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "AlarmStore.h"
#include "FrozenProxy.h"
#include "GroupText.h"
#include "HostProcess.h"
#include "IgnoredRows.h"
#include "PgCluster.h"
#include "PgConnection.h"
#include "PgStore.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"
#include "settingsdb/StoreLocation.h"
#include "yolconfig/YolConfig.h"

namespace oxilsettingsdb {
namespace {

using testsupport::alarmTree;
using testsupport::databaseOf;
using testsupport::setAgentId;
using Clock = std::chrono::steady_clock;
using testsupport::FixtureTree;
using testsupport::HostProcess;
using testsupport::openReader;
using testsupport::PgCluster;
using testsupport::PgDatabase;
using testsupport::SettingsFixture;
using testsupport::StoreKind;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Passing a null value removes the variable for the scope, which differs from passing "": the
  // destructor puts back whichever state was found, set or unset.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The comma keeps both assignments under the one if. The old value is copied into a string
    // because the setenv below may overwrite the storage that getenv returned.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // had_ tells a variable that was set to an empty string from one that was not set at all, since
  // old_ is empty in both cases.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a literal or a constant does.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Asks changedSinceMark() until it says "changed" or `wait` passes.
bool changeSeenWithin(SettingsStore& store, std::chrono::milliseconds wait) {
  // The clock is looked at only after a check has said "no", so even a zero wait makes one check.
  // A check that returns an error fails the test but does not end the polling.
  const auto deadline = Clock::now() + wait;
  for (;;) {
    bool changed = false;
    EXPECT_EQ(store.changedSinceMark(changed), kSettingDbOk);
    if (changed) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The load that follows a markState(), which gives the mark its version.
int markedLoad(SettingsStore& store) {
  // The rows are of no interest here, only the result code. A test calls this straight after
  // markState() and before its first changedSinceMark().
  testsupport::IgnoredRows sink;
  StoreLoad load;
  return store.loadAll(sink, load);
}

// Counts the statements the server logs for one reader's database while nothing changes, then
// commits from another connection and waits for the reader to notice. It ends by checking that a
// fresh mark silences the notice already received.
TEST(PgChangeCheckTest, NoticesTellACommitWithoutAStatement) {
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  const std::string db = databaseOf(store.location());
  cluster.logStatements(db);
  std::unique_ptr<SettingsStore> reader = openReader(store.location());
  ASSERT_TRUE(reader);
  EXPECT_STREQ(reader->changeCheckKind(), "change notices");
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  ASSERT_EQ(markedLoad(*reader), kSettingDbOk);
  // The baseline is taken after the mark and the load, so that their own statements are not
  // counted against the checks.
  const long before = cluster.loggedStatements(db);
  for (int i = 0; i < 10000; ++i) {
    // Starts as true so that a check which returns without writing its result fails the assertion
    // below.
    bool changed = true;
    ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk);
    ASSERT_FALSE(changed) << "check " << i;
  }
  const long sent = cluster.loggedStatements(db) - before;
  std::cout << "statements sent over 10000 unchanged checks: " << sent << "\n";
  EXPECT_EQ(sent, 0);
  setAgentId(store.writerLocation(), "12");
  // The notice reaches the reader some time after the commit returns, so a single check could come
  // too early; this polls for up to 5 s.
  EXPECT_TRUE(changeSeenWithin(*reader, std::chrono::seconds(5)));
  // A notice of a commit that the mark already covers is no change.
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  ASSERT_EQ(markedLoad(*reader), kSettingDbOk);
  // Twenty checks 5 ms apart watch for about 100 ms, which gives a late or repeated notice time to
  // arrive and be wrongly taken for a change.
  for (int i = 0; i < 20; ++i) {
    bool changed = true;
    ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk);
    EXPECT_FALSE(changed) << "check " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs one sequence (open, mark, load, check, commit, check) on three setups and expects both the
// kind of check and how soon it sees the commit to fit the setup.
TEST(PgChangeCheckTest, EachKindOfStoreGetsACheckThatMissesNoCommit) {
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  // A store from before the notices: its trigger only bumps the version.
  SettingsFixture old(alarmTree("11"), StoreKind::kPostgres);
  // Replacing the function in place keeps the triggers that call it, so the version still rises
  // with a write while no notice is sent.
  PgCluster::exec(cluster.admin(databaseOf(old.location())),
                  "CREATE OR REPLACE FUNCTION tbl_setting_bump_version() RETURNS trigger "
                  "LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
                  "UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1; "
                  "RETURN NULL; END $$");
  // The store is held by reference, so both fixtures must outlive the table of cases.
  struct Case {
    const char* what;
    const SettingsFixture& store;
    const char* freshness;
    const char* kind;
  };
  const Case cases[] = {
      {"default", store, nullptr, "change notices"},
      {"strict", store, "strict", "version query"},
      {"store without notices", old, nullptr, "version query"},
  };
  // The first two cases share a store, so the number goes on rising across cases (21, 22, 23) and
  // each update writes a value that the store does not hold yet.
  int agentId = 20;
  for (const Case& c : cases) {
    std::unique_ptr<SettingsStore> reader;
    {
      // The variable is set around the open alone, and the kind is checked after it has been put
      // back. The null of the default case also clears a value inherited from the environment of
      // the test run.
      ScopedEnv freshness(kFreshnessVariable, c.freshness);
      reader = openReader(c.store.location());
    }
    ASSERT_TRUE(reader) << c.what;
    EXPECT_STREQ(reader->changeCheckKind(), c.kind) << c.what;
    ASSERT_EQ(reader->markState(), kSettingDbOk) << c.what;
    ASSERT_EQ(markedLoad(*reader), kSettingDbOk) << c.what;
    bool changed = true;
    ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk) << c.what;
    EXPECT_FALSE(changed) << c.what;
    setAgentId(c.store.writerLocation(), std::to_string(++agentId));
    // A version query asks the server at each check, so one check after the commit must be enough.
    // A notice has to travel first, so that case is given time.
    if (std::string(c.kind) == "version query") {
      // The very next check sees it.
      ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk) << c.what;
      EXPECT_TRUE(changed) << c.what;
    } else {
      EXPECT_TRUE(changeSeenWithin(*reader, std::chrono::seconds(5))) << c.what;
    }
  }
}

// Puts the result code and all records on one line, for example "0 | alarmsvc alarm ag1 11 3", so
// that one comparison covers code, order and content. With no records the text is the code alone.
std::string listed() {
  std::list<ServiceTypeInfo> records;
  const int result = get_svcinfo(&records);
  std::string text = std::to_string(result);
  for (const ServiceTypeInfo& r : records) {
    text += " | " + r.svcType + " " + r.svcName + " " + r.svcAgent + " " +
            std::to_string(r.agentId) + " " + std::to_string(r.moduleId);
  }
  return text;
}

// Gives result, agent id and module id, such as "0 11 3". The ids start at zero, so a failed
// lookup that writes neither shows zeros after its code.
std::string lookUpAlarm() {
  std::uint16_t agentId = 0, moduleId = 0;
  const int result = get_svcinfo_new("alarm", &agentId, &moduleId);
  return std::to_string(result) + " " + std::to_string(agentId) + " " + std::to_string(moduleId);
}

// Opens a reader of its own for each call, so texts taken before and after a change compare what
// the store holds and not what an earlier reader had read.
std::string wholeStore(const std::string& location) {
  std::unique_ptr<SettingsStore> reader = openReader(location);
  std::list<SimGroup> groups;
  if (reader) {
    EXPECT_EQ(reader->selectAll(groups), kSettingDbOk);
  }
  return testsupport::describeGroups(groups);
}

// Starts from two bare tables with no version row and no trigger, reads them through both the
// store seam and the lookup functions, then has the schema completed in place. The data must come
// through unchanged, and a reader opened afterwards must find change notices.
TEST(PgStoreMadeElsewhereTest, TheTwoTablesAloneAreReadAndInitAddsTheRest) {
  const PgCluster& cluster = PgCluster::instance();
  PgDatabase database;
  const std::string writerLocation = cluster.writer(database.name());
  const std::string readerLocation = cluster.reader(database.name());
  PgCluster::exec(writerLocation,
                  "CREATE TABLE tbl_setting_group(id integer PRIMARY KEY, name text NOT NULL); "
                  "CREATE TABLE tbl_setting_para(id integer PRIMARY KEY, group_id integer, "
                  "name text NOT NULL, value text NOT NULL); "
                  "INSERT INTO tbl_setting_group VALUES (7, '/oxil/sac/services/alarm/'), "
                  "(9, '/oxil/agents/ag1/'); "
                  "INSERT INTO tbl_setting_para VALUES (1, 7, 'svctype', 'alarmsvc'), "
                  "(2, 7, 'svcagent', 'ag1'), (3, 7, 'moduleid', '3'), (5, 9, 'agentid', '11')");
  std::unique_ptr<SettingsStore> reader = openReader(readerLocation);
  ASSERT_TRUE(reader);
  EXPECT_STREQ(reader->changeCheckKind(), "none");
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  // Starts as false, so the check has to set it to true itself to pass.
  bool changed = false;
  ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk);
  EXPECT_TRUE(changed) << "nothing tells a change: every check must say so";
  reader.reset();

  // The lookup functions below take no location; they find the store through this variable of the
  // test process. It is removed again at the end so that later tests do not inherit it.
  setenv(kSettingsDbVariable, readerLocation.c_str(), 1);
  EXPECT_EQ(listed(), "0 | alarmsvc alarm ag1 11 3");
  EXPECT_EQ(lookUpAlarm(), "0 11 3");
  // Writers work on it too, and a lookup after their commit sees it.
  setAgentId(writerLocation, "12");
  EXPECT_EQ(lookUpAlarm(), "0 12 3");

  // Taken before createSchema() runs, as the text to compare with afterwards: adding the missing
  // parts must not alter, drop or duplicate a row of the existing tables.
  const std::string before = wholeStore(readerLocation);
  std::unique_ptr<SettingsWriter> init;
  std::string error;
  ASSERT_EQ(openSettingsWriter(writerLocation, true, init, error), kSettingDbOk) << error;
  ASSERT_EQ(init->createSchema(), kSettingDbOk) << init->lastError();
  EXPECT_EQ(wholeStore(readerLocation), before);
  reader = openReader(readerLocation);
  ASSERT_TRUE(reader);
  EXPECT_STREQ(reader->changeCheckKind(), "change notices");
  setAgentId(writerLocation, "13");
  // This process has been looking up since before the schema was completed, and the first lookup
  // after the commit must already give 13, with no polling.
  EXPECT_EQ(lookUpAlarm(), "0 13 3");
  unsetenv(kSettingsDbVariable);
}

// A host process of its own on `location`, with `env` on top.
std::unique_ptr<HostProcess> startHost(const std::string& location,
                                       std::map<std::string, std::string> env = {}) {
  // Written last, so the location given here wins over an entry for the same variable in env. The
  // map was passed by value, so the caller's copy stays as it was.
  env[kSettingsDbVariable] = location;
  return std::make_unique<HostProcess>(YOLCONFIG_STORE_WORKER, env);
}

// Ends the reader role's connections to one database and returns once the server no longer lists
// them. Writers and administrators stay connected, because the filter names the role as well as
// the database.
void terminateReaders(const std::string& db) {
  const PgCluster& cluster = PgCluster::instance();
  // Both statements share this text, so the wait counts the same set of connections that the first
  // statement ended.
  const std::string readers = "FROM pg_stat_activity WHERE datname = '" + db +
                              "' AND usename = 'oxil_reader' AND pid <> pg_backend_pid()";
  PgCluster::exec(cluster.admin("postgres"), "SELECT count(pg_terminate_backend(pid)) " + readers);
  // pg_terminate_backend only signals a backend, which may live on for a moment. Up to 500 looks
  // 10 ms apart allow about 5 s; going on earlier could let a test run against a connection that
  // is not yet gone.
  for (int i = 0; i < 500; ++i) {
    if (PgCluster::exec(cluster.admin("postgres"), "SELECT count(*) " + readers) == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the readers' connections did not end";
}

// Runs one host through four commits, in each of the two modes. The commits differ in who writes
// and in whether the host's connection is cut before or after, and the host is never restarted in
// between.
TEST(PgFreshnessTest, ALongLivedHostSeesEveryCommit) {
  const PgCluster& cluster = PgCluster::instance();
  for (const char* freshness : {"", "strict"}) {
    SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
    const std::string db = databaseOf(store.location());
    auto host = startHost(store.location(), {{kFreshnessVariable, freshness}});
    ASSERT_EQ(host->ask("lookup alarm"), "0 11 3") << freshness;
    int agentId = 11;
    // These names steer the loop as well as label failures: the prefix "psql" picks the command
    // line client, and "after a dropped" or "before a dropped" picks when the readers are cut off.
    // Rewording one changes what is tested. They write 12, 13, 14 and 15 in turn.
    const std::string writers[] = {"project writer", "psql", "psql after a dropped connection",
                                   "project writer before a dropped connection"};
    for (const std::string& writer : writers) {
      const std::string value = std::to_string(++agentId);
      const bool dropped = writer.find("dropped") != std::string::npos;
      // Cut off before the commit, the host may not be listening when the notice goes out, so it
      // has to find the change by some other means once it reconnects.
      if (writer.find("after a dropped") != std::string::npos) terminateReaders(db);
      if (writer.rfind("psql", 0) == 0) {
        ASSERT_EQ(cluster.psql(store.writerLocation(), "UPDATE tbl_setting_para SET value = '" +
                                                           value + "' WHERE name = 'agentid'"),
                  0);
      } else {
        setAgentId(store.writerLocation(), value);
      }
      // Here the commit comes first and the connection dies right after it, so the notice may be
      // lost on its way or together with what the connection had received.
      if (writer.find("before a dropped") != std::string::npos) terminateReaders(db);
      const std::string want = "0 " + value + " 3";
      // Only a strict host with an unbroken connection owes the new value on its very next lookup;
      // in the other cases it is asked repeatedly for up to 5 s.
      if (std::string(freshness) == "strict" && !dropped) {
        EXPECT_EQ(host->ask("lookup alarm"), want) << freshness << " " << writer;
      } else {
        // Within the notice's delivery (or the reconnect's), wide margin.
        EXPECT_EQ(host->ask("until alarm " + want + " 5").substr(0, 3), "ok ")
            << freshness << " " << writer;
      }
    }
  }
}

// Lookups on several threads of this process while another connection
// commits one change after another. Strict: none answers a value older
// than the last commit that had returned before it began. With notices:
// no thread's answers go back, and the last commit is seen.
TEST(PgFreshnessTest, ThreadsLookingUpWhileCommitsLandNeverGoBack) {
  for (const char* freshness : {"strict", ""}) {
    const ScopedEnv mode(kFreshnessVariable, freshness);
    SettingsFixture store(alarmTree("12"), StoreKind::kPostgres);
    store.activate();
    const auto agentIdOfAlarm = [] {
      std::uint16_t agentId = 0;
      std::uint16_t moduleId = 0;
      // A failed lookup becomes -1, which is below any agent id used here, so the threads count it
      // as an answer that went back.
      return get_svcinfo_new("alarm", &agentId, &moduleId) == 0 ? int{agentId} : -1;
    };
    ASSERT_EQ(agentIdOfAlarm(), 12) << freshness;
    const bool strict = std::string(freshness) == "strict";
    std::atomic<int> returned{12};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        int last = 12;
        while (!done.load()) {
          // Read before the lookup begins, and the order matters. If 14 had returned here and 15
          // is committed during the lookup, an answer of 14 is still right; reading afterwards
          // would give 15 and count that answer as wrong.
          const int before = returned.load();
          const int got = agentIdOfAlarm();
          if (got < last || (strict && got < before)) wrong.fetch_add(1);
          // The highest answer so far belongs to this thread alone. One thread may be behind
          // another for a moment under notices, but it may not fall behind itself.
          last = std::max(last, got);
        }
      });
    }
    for (int value = 13; value < 33; ++value) {
      setAgentId(store.writerLocation(), std::to_string(value));
      // Published only after the commit has returned, so the number never runs ahead of what the
      // store holds and a strict thread is not held to a value still being written.
      returned.store(value);
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    // Under notices the last value, 32, may come a little after its commit. The threads keep
    // looking up during this wait, so a step back at the end is still caught.
    while (agentIdOfAlarm() != 32 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    // The tally is read only after the joins, when no thread can add to it any more.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << freshness;
    EXPECT_EQ(agentIdOfAlarm(), 32) << freshness;
  }
}

// The first lookup fills the host's cache before the baseline is taken. The 10000 that follow must
// be answered without a single statement in the server's log, which is what the default mode
// promises over the strict one.
TEST(PgFreshnessTest, WarmLookupsSendNoStatement) {
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  const std::string db = databaseOf(store.location());
  cluster.logStatements(db);
  auto host = startHost(store.location());
  ASSERT_EQ(host->ask("lookup alarm"), "0 11 3");
  const long before = cluster.loggedStatements(db);
  EXPECT_EQ(host->ask("repeat 10000 alarm"), "same 0 11 3");
  const long sent = cluster.loggedStatements(db) - before;
  std::cout << "statements sent over 10000 warm lookups: " << sent << "\n";
  EXPECT_EQ(sent, 0);
}

// The host forks after a lookup has already opened its connection, in both modes. The lookup after
// the fork command checks that the parent is still usable, not only the child.
TEST(PgFaultTest, ForkAfterALookupLeavesParentAndChildAnswering) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  for (const char* freshness : {"strict", ""}) {
    auto host = startHost(store.location(), {{kFreshnessVariable, freshness}});
    EXPECT_EQ(host->ask("fork alarm 20", std::chrono::seconds(60)), "ok 0 11 3") << freshness;
    EXPECT_EQ(host->ask("lookup alarm"), "0 11 3") << freshness;
  }
}

// Parent and child share one socket after a fork. Each of 20 children lets go of the inherited
// reader and works through a connection of its own, after which the parent must be able to use the
// original as if nothing had happened.
TEST(PgFaultTest, AConnectionAbandonedInAChildIsLeftToTheParent) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  std::unique_ptr<SettingsStore> reader;
  {
    ScopedEnv freshness(kFreshnessVariable, "strict");
    reader = openReader(store.location());
  }
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->markState(), kSettingDbOk);
  ASSERT_EQ(markedLoad(*reader), kSettingDbOk);
  for (int run = 0; run < 20; ++run) {
    const pid_t child = fork();
    if (child == 0) {
      // Destroying it after the release must not speak on the socket either.
      reader->abandonAfterFork();
      reader.reset();
      // The child proves that it can still work after letting go, by opening a second store and
      // reading both groups.
      std::unique_ptr<SettingsStore> own;
      std::list<SimGroup> groups;
      const bool ok = openSettingsStore(store.location(), own) == kSettingDbOk &&
                      own->selectAll(groups) == kSettingDbOk && groups.size() == 2;
      // _Exit leaves without running static destructors or exit handlers and without flushing
      // copied stdio buffers, so the child neither repeats the test program's output nor cleans up
      // what belongs to the parent.
      std::_Exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run;
    bool changed = true;
    // In strict mode this check sends a query over the original connection. Had the child said
    // goodbye on the shared socket, the server would have closed the session and the query would
    // fail.
    ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk) << "run " << run;
    EXPECT_FALSE(changed) << "run " << run;
  }
  std::list<SimGroup> groups;
  EXPECT_EQ(reader->selectAll(groups), kSettingDbOk);
  EXPECT_EQ(groups.size(), 2u);
}

// "MS ANSWER / MS ANSWER" of the host's pair command.
struct Pair {
  long firstMs = -1, secondMs = -1;
  std::string first, second;
};
// Splits a line such as "950 0 11 3 / 4 0 11 3" into 950 with "0 11 3" and 4 with "0 11 3". An
// answer stays empty unless all its fields were read.
Pair parsePair(const std::string& line) {
  Pair pair;
  std::istringstream in(line);
  std::string r, a, m, slash;
  if (in >> pair.firstMs >> r >> a >> m) pair.first = r + " " + a + " " + m;
  if (in >> slash >> pair.secondMs >> r >> a >> m) pair.second = r + " " + a + " " + m;
  return pair;
}

TEST(PgFaultTest, AFrozenServerHoldsOneLookupWithinItsBoundAndNoOther) {
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  // The proxy forwards to the cluster's Unix socket, whose file libpq names from the directory and
  // the port: port 5432 gives ".s.PGSQL.5432". The host connects to the proxy over TCP instead.
  testsupport::FrozenProxy proxy(cluster.host() + "/.s.PGSQL." + cluster.port());
  // Strict, so that every lookup asks the server; a statement may take 1 s
  // on the server and 1 s more on the client, a connect 2 s (libpq's least).
  const std::string location =
      cluster.readerAt(databaseOf(store.location()), "127.0.0.1", proxy.port()) +
      " connect_timeout=2";
  auto host = startHost(location, {{kFreshnessVariable, "strict"}, {pg::kTimeoutVariable, "1"}});
  ASSERT_EQ(host->ask("lookup alarm"), "0 11 3");
  proxy.freeze();
  // Adds the 2 s a statement may take to the 2 s of a connect, 4000 ms in all. The held lookup is
  // allowed three times that, 12 s, and the other one half of it, 2 s.
  constexpr long kBoundMs = 2000 + 2000;
  const std::string line = host->ask("pair alarm 300", std::chrono::seconds(60));
  const Pair pair = parsePair(line);
  ASSERT_GE(pair.firstMs, 0) << line;
  EXPECT_LT(pair.firstMs, 3 * kBoundMs) << line;
  // The other thread answers from what the cache holds meanwhile.
  EXPECT_LT(pair.secondMs, kBoundMs / 2) << line;
  EXPECT_EQ(pair.second, "0 11 3") << line;
  // The lookup that was held gives the last known answer too, since the one made before the freeze
  // had left it in the cache.
  EXPECT_EQ(pair.first, "0 11 3") << line;
  // The listing connects anew: the connect bound holds it.
  const auto start = Clock::now();
  EXPECT_EQ(host->ask("list", std::chrono::seconds(60)).substr(0, 3), "-1 ");
  EXPECT_LT(Clock::now() - start, 3 * std::chrono::milliseconds(kBoundMs));
  // The commit goes to the server directly and not through the proxy. Seeing 12 shows that the
  // host got over the frozen connection and did not settle on its cached answer.
  proxy.thaw();
  setAgentId(store.writerLocation(), "12");
  EXPECT_EQ(host->ask("until alarm 0 12 3 10").substr(0, 3), "ok ");
}

// Holds a lock that makes every read of the settings tables wait.
class TableLock {
 public:
  // Takes the lock in a transaction that is left open on a connection of its own. ACCESS EXCLUSIVE
  // conflicts even with the lock of a plain SELECT, so readers queue until the transaction ends.
  explicit TableLock(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    run("BEGIN; LOCK TABLE tbl_setting_group IN ACCESS EXCLUSIVE MODE");
  }
  // Closing the connection makes the server roll back an open transaction, so the lock goes even
  // if release() was never called.
  ~TableLock() { PQfinish(conn_); }
  // A copy would own the same connection, and PQfinish would then run on it twice.
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  void release() { run("ROLLBACK"); }

 private:
  void run(const char* sql) {
    // PQexec hands back the result of the last command it ran, or of the one that failed. Without
    // a working connection it is null, which PQresultStatus reports as a fatal error, so that also
    // fails the expectation.
    PGresult* result = PQexec(conn_, sql);
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
    PQclear(result);
  }
  PGconn* conn_;
};

// The counts add up over all loads given the same sink, so a test that wants one load's rows must
// start from a fresh sink.
struct CountingSink final : StoreRowSink {
  bool group(std::int64_t, std::string_view) override { return ++groups, true; }
  bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
    return ++entries, true;
  }
  bool changed(std::int64_t) override { return true; }
  int groups = 0, entries = 0;
};

// Four kinds of read run one after another on the same reader while a lock blocks them, so each
// later call also meets what the earlier one left waiting. Once the lock is gone the same reader
// must work again without being reopened.
TEST(PgFaultTest, BriefPatienceFailsFastAndTheNextCallGoesOn) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  std::unique_ptr<SettingsStore> reader;
  {
    ScopedEnv freshness(kFreshnessVariable, "strict");
    reader = openReader(store.location());
  }
  ASSERT_TRUE(reader);
  std::uint64_t before = 0;
  // Read before the lock is taken, to be compared with the token after the update further down.
  ASSERT_EQ(reader->changeToken(before), kSettingDbOk);
  reader->setPatience(StorePatience::kBrief);
  const auto brief = std::chrono::milliseconds(kBriefStoreWaitMilliseconds);
  TableLock lock(store.writerLocation());
  struct Call {
    const char* what;
    // Holds the call back until the loop runs it, so that the clock starts right before it. The
    // lambdas refer to sink and load, which must therefore live as long as the table.
    std::function<int()> run;
  };
  CountingSink sink;
  StoreLoad load;
  const Call calls[] = {
      {"a full load", [&] { return reader->loadAll(sink, load); }},
      {"a change query", [&] { return reader->loadChangesSince(load.epoch, 0, sink, load); }},
      {"a read", [&] { return reader->beginRead(); }},
      {"a listing",
       [&] {
         std::list<SimGroup> groups;
         return reader->selectAll(groups);
       }},
  };
  for (const Call& call : calls) {
    const auto start = Clock::now();
    // The code must be the one for a failed query, not for a store that cannot be opened: the
    // connection is still good and a later call may succeed.
    EXPECT_EQ(call.run(), kSettingDbQueryFailed) << call.what;
    // Without the brief patience the lock wait would take 2 s; the margin is
    // for a loaded machine under a sanitizer.
    EXPECT_LT(Clock::now() - start, 50 * brief) << call.what;
    EXPECT_FALSE(reader->lastError().empty()) << call.what;
  }
  lock.release();
  store.exec("UPDATE tbl_setting_para SET value = '12' WHERE name = 'agentid'");
  reader->setPatience(StorePatience::kBounded);
  // What was left in flight is read and dropped; no read stays open.
  std::uint64_t after = 0;
  ASSERT_EQ(reader->changeToken(after), kSettingDbOk);
  EXPECT_GT(after, before);
  // The failed calls wrote into this sink as well, so it is replaced before the rows are counted.
  sink = CountingSink{};
  ASSERT_EQ(reader->loadAll(sink, load), kSettingDbOk);
  EXPECT_EQ(sink.groups, 2);
  EXPECT_EQ(sink.entries, 5);
  ASSERT_EQ(reader->beginRead(), kSettingDbOk);
  reader->endRead();
}

// A port on the loopback whose listener never accepts and whose queue is
// full: the kernel drops further SYNs, as a firewall that blackholes them.
class BlackholedPort {
 public:
  // The port in the address is left zero, so the kernel picks a free one and getsockname reads it
  // back. The conditions are chained because each step needs the one before it.
  BlackholedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
    }
    port_ = ntohs(address.sin_port);
    // With a backlog of zero only very few connections fit in the queue. The sockets do not block,
    // so a connect that finds the queue full returns at once and does not hold up the constructor.
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    }
    // The handshakes finish in the background; a test that connected sooner might still find room
    // in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The fillers stay open until here because they are what keeps the queue full.
  ~BlackholedPort() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  BlackholedPort(const BlackholedPort&) = delete;
  BlackholedPort& operator=(const BlackholedPort&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int fillers_[3] = {-1, -1, -1};
  int port_ = 0;
};

TEST(PgFaultTest, AColdOpenOfABlackholedServerEndsWithinTheConnectBound) {
  BlackholedPort blackhole;
  ScopedEnv timeout(pg::kTimeoutVariable, "2");
  for (const std::string& hosts : {std::string("127.0.0.1"), std::string("127.0.0.1,127.0.0.1")}) {
    // libpq pairs hosts and ports by position, so two hosts get the port written twice.
    const std::string port = hosts.find(',') != std::string::npos
                                 ? blackhole.port() + "," + blackhole.port()
                                 : blackhole.port();
    const auto start = Clock::now();
    std::unique_ptr<SettingsStore> store;
    std::string error;
    EXPECT_EQ(
        openSettingsStore("host=" + hosts + " port=" + port + " dbname=x user=u", store, error),
        kSettingDbCannotOpen)
        << hosts;
    // The message must speak of a timeout, so that a refused connection, which also ends quickly
    // with the same code, does not pass for a bounded wait.
    EXPECT_NE(error.find("timeout"), std::string::npos) << hosts << ": " << error;
    // connect_timeout for each host.
    const auto bound = std::chrono::seconds(2) * (hosts.find(',') != std::string::npos ? 2 : 1);
    // One host allows 2 s and two allow 4 s, so the limits are 6 s and 12 s.
    EXPECT_LT(Clock::now() - start, 3 * bound) << hosts;
  }
}

// Goes through both modes, with and without a lock in the way. The open returns before the
// connection is ready, and each markState() then carries it a short step further until one
// succeeds.
TEST(PgFaultTest, ABriefOpenGoesOnCallByCallUntilItIsReady) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  const auto brief = std::chrono::milliseconds(kBriefStoreWaitMilliseconds);
  for (const char* freshness : {"", "strict"}) {
    // A lock on a settings table stalls the open's checks for a while.
    for (const bool locked : {false, true}) {
      const std::string context =
          std::string("freshness '") + freshness + "'" + (locked ? ", locked" : "");
      // Stays set for the whole round, since the open is still going on during the later calls.
      ScopedEnv env(kFreshnessVariable, freshness);
      std::unique_ptr<TableLock> lock;
      if (locked) lock = std::make_unique<TableLock>(store.writerLocation());
      std::unique_ptr<SettingsStore> reader;
      std::string error;
      // Success means here that the open has begun, not that the store can be read yet.
      ASSERT_EQ(openSettingsStore(store.location(), reader, error, StorePatience::kBrief),
                kSettingDbOk)
          << context << ": " << error;
      const auto start = Clock::now();
      int code = kSettingDbQueryFailed;
      int calls = 0;
      while (Clock::now() - start < std::chrono::seconds(10)) {
        const auto begin = Clock::now();
        code = reader->markState();
        ++calls;
        EXPECT_LT(Clock::now() - begin, 10 * brief) << context << ", call " << calls;
        // A failed query stands for "not ready yet" and is tried again; any other code, good or
        // bad, is final.
        if (code != kSettingDbQueryFailed) break;
        EXPECT_TRUE(reader->connecting()) << context << ": " << reader->lastError();
        // Released well within the lock timeout, which would fail the open.
        if (lock && Clock::now() - start > std::chrono::milliseconds(300)) {
          // Released first, so that a failing ROLLBACK is reported, then reset, so that the next
          // turn of the loop finds no lock and does not release it again.
          lock->release();
          lock.reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(code, kSettingDbOk) << context << ": " << reader->lastError();
      EXPECT_FALSE(reader->connecting()) << context;
      if (locked) {
        // The lock is held for over 300 ms, and that time must be spread over several short calls,
        // not spent inside one.
        EXPECT_GT(calls, 5) << context << ": the lock held the open";
      }
      EXPECT_STREQ(reader->changeCheckKind(), *freshness ? "version query" : "change notices")
          << context;
      CountingSink sink;
      StoreLoad load;
      ASSERT_EQ(reader->loadAll(sink, load), kSettingDbOk) << context;
      EXPECT_EQ(sink.groups, 2) << context;
      EXPECT_EQ(sink.entries, 5) << context;
      EXPECT_TRUE(load.logged) << context;
      bool changed = true;
      ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk) << context;
      EXPECT_FALSE(changed) << context;
      // All four rounds share one store, so the value alternates (12, 11, 12, 11) and each update
      // really changes what the round before left behind.
      setAgentId(store.writerLocation(), locked ? "11" : "12");
      EXPECT_TRUE(changeSeenWithin(*reader, std::chrono::seconds(5))) << context;
    }
  }
}

// The open's deadline has to leave time for each listed host. A silent first host must not use up
// the time of the server behind it, and two silent hosts must end in a lasting failure.
TEST(PgFaultTest, ABriefOpenGivesEachSilentHostItsShareOfTheDeadline) {
  const PgCluster& cluster = PgCluster::instance();
  SettingsFixture settings(alarmTree("11"), StoreKind::kPostgres);
  BlackholedPort blackhole;
  ScopedEnv timeout(pg::kTimeoutVariable, "2");
  const auto brief = std::chrono::milliseconds(kBriefStoreWaitMilliseconds);
  const auto perHost = std::chrono::seconds(2);
  struct Case {
    const char* what;
    std::string location;
    int code;  // what the open ends with
  };
  const Case cases[] = {
      {"two silent hosts",
       "host=127.0.0.1,127.0.0.1 port=" + blackhole.port() + "," + blackhole.port() +
           " dbname=x user=u",
       kSettingDbCannotOpen},
      {"a silent host, then the server",
       cluster.readerAt(databaseOf(settings.location()), "127.0.0.1," + cluster.host(),
                        blackhole.port() + "," + cluster.port()),
       kSettingDbOk},
  };
  for (const Case& c : cases) {
    // Two hosts at 2 s each make 4 s, and the loop gives up after three times that, 12 s.
    const auto bound = 2 * perHost;
    const auto start = Clock::now();
    std::unique_ptr<SettingsStore> store;
    std::string error;
    ASSERT_EQ(openSettingsStore(c.location, store, error, StorePatience::kBrief), kSettingDbOk)
        << c.what << ": " << error;
    EXPECT_TRUE(store->connecting()) << c.what;
    int code = kSettingDbQueryFailed;
    bool pastOneHost = false;
    while (Clock::now() - start < 3 * bound) {
      const auto begin = Clock::now();
      code = store->markState();
      EXPECT_LT(Clock::now() - begin, 10 * brief) << c.what;
      // Ends on success or once the open has stopped trying. The code alone would not do, because
      // a failed query is also what an open still under way returns.
      if (code != kSettingDbQueryFailed || !store->connecting()) break;
      // Reached only while the open is still connecting, so it turns true when the attempt has
      // outlived the 2 s of the first host.
      pastOneHost = pastOneHost || Clock::now() - start > perHost + perHost / 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(code, c.code) << c.what << ": " << store->lastError();
    EXPECT_FALSE(store->connecting()) << c.what;
    EXPECT_LT(Clock::now() - start, 3 * bound) << c.what;
    CountingSink sink;
    StoreLoad load;
    // The case that reaches the server is finished by a load; the checks below concern only the
    // open that failed.
    if (c.code == kSettingDbOk) {
      ASSERT_EQ(store->loadAll(sink, load), kSettingDbOk) << c.what;
      EXPECT_EQ(sink.groups, 2) << c.what;
      continue;
    }
    EXPECT_TRUE(pastOneHost) << c.what << ": the deadline covers every host";
    EXPECT_NE(store->lastError().find("timeout"), std::string::npos) << store->lastError();
    // For good.
    EXPECT_EQ(store->loadAll(sink, load), kSettingDbCannotOpen) << c.what;
  }
}

// Not a test: measures how long a commit takes to reach a reader as a notice.
//   yolconfig_pg_freshness_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*MeasureCommitToNotice'
TEST(PgChangeCheckTest, DISABLED_MeasureCommitToNotice) {
  SettingsFixture store(alarmTree("11"), StoreKind::kPostgres);
  std::unique_ptr<SettingsStore> reader = openReader(store.location());
  ASSERT_TRUE(reader);
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(store.writerLocation(), false, writer, error), kSettingDbOk);
  std::vector<double> micros;
  for (int i = 0; i < 1000; ++i) {
    // Each round marks and loads again, so that the commit of the round before no longer counts as
    // a change and only the new one ends the wait.
    ASSERT_EQ(reader->markState(), kSettingDbOk);
    ASSERT_EQ(markedLoad(*reader), kSettingDbOk);
    ASSERT_EQ(writer->setEntry("/oxil/agents/ag1/", "agentid", std::to_string(i)), kSettingDbOk);
    // The clock starts when setEntry() has returned, so the figure is the delay a caller sees
    // after its commit, not the time of the write itself. The loop below does not sleep, which
    // would add its own delay to the result.
    const auto committed = Clock::now();
    bool changed = false;
    while (!changed) ASSERT_EQ(reader->changedSinceMark(changed), kSettingDbOk);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - committed).count());
  }
  // Sorting lets the percentiles be read by position: of 1000 samples, index 500 is the median,
  // index 990 the 99th percentile and the last one the maximum.
  std::sort(micros.begin(), micros.end());
  std::printf("commit to notice over %zu commits: p50 %.0f us, p99 %.0f us, max %.0f us\n",
              micros.size(), micros[micros.size() / 2], micros[micros.size() * 99 / 100],
              micros.back());
}

}  // namespace
}  // namespace oxilsettingsdb
