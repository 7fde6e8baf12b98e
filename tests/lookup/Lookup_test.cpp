// get_svcinfo_new end to end, checked against the listing of the same store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

namespace {

using testsupport::FixtureGroup;
using testsupport::FixtureTree;
using testsupport::SettingsFixture;

const std::string kServices = "/oxil/sac/services/";

// One lookup's return code and both ids, compared as a single value so that an expectation also
// pins what a failed call left in the ids.
struct Ids {
  int result;
  std::uint16_t agentId;
  std::uint16_t moduleId;
  bool operator==(const Ids& o) const {
    return result == o.result && agentId == o.agentId && moduleId == o.moduleId;
  }
};

std::ostream& operator<<(std::ostream& out, const Ids& ids) {
  return out << ids.result << " " << ids.agentId << " " << ids.moduleId;
}

// Seeds both ids before each call. A result of {-1, kUntouched, kUntouched} therefore shows that a
// failed lookup wrote to neither output, which a seed of 0 could not tell apart from a real id 0.
constexpr std::uint16_t kUntouched = 0xBEEF;

Ids lookup(const std::string& name) {
  Ids ids{0, kUntouched, kUntouched};
  ids.result = get_svcinfo_new(name.c_str(), &ids.agentId, &ids.moduleId);
  return ids;
}

// The names NAME of the tree's groups "/oxil/sac/services/NAME/".
std::set<std::string> serviceGroupNames(const FixtureTree& tree) {
  std::set<std::string> names;
  for (const FixtureGroup& g : tree) {
    // The prefix has 19 characters, so a path needs at least 21 to hold a one-letter name and the
    // final '/'. The size test also drops "/oxil/sac/services//", whose name would be empty.
    if (g.path.size() <= kServices.size() + 1 || g.path.compare(0, kServices.size(), kServices) ||
        g.path.back() != '/') {
      continue;
    }
    const std::string name = g.path.substr(kServices.size(), g.path.size() - kServices.size() - 1);
    // A deeper group such as "/oxil/sac/services/a/b/" leaves "a/b" here, which is not the name of
    // a service directly under the prefix.
    if (name.find('/') == std::string::npos) names.insert(name);
  }
  return names;
}

// Every service that the listing shows from a group "/oxil/sac/services/NAME/"
// gets the listing's agent id and module id from the lookup of NAME, except
// those in `unserved`, whose agent the tree lacks: the listing shows 0 for
// them and the lookup finds nothing. Returns how many services it checked.
int expectLookupAgreesWithListing(const FixtureTree& tree, const std::set<std::string>& unserved) {
  std::list<ServiceTypeInfo> records;
  EXPECT_EQ(get_svcinfo(&records), 0);
  std::map<std::string, int> listed;
  // Counted over the whole listing before any check, so a name that also comes from another group
  // shows up as 2 below.
  for (const ServiceTypeInfo& r : records) ++listed[r.svcName];
  const std::set<std::string> names = serviceGroupNames(tree);
  int checked = 0;
  for (const ServiceTypeInfo& r : records) {
    if (names.count(r.svcName) == 0) continue;
    // Names listed twice come from elsewhere too; trees here keep them apart.
    EXPECT_EQ(listed[r.svcName], 1) << r.svcName;
    // Unserved services count too, so the callers' expected totals include them. The total keeps a
    // listing that lost services from passing with fewer comparisons.
    ++checked;
    const Ids got = lookup(r.svcName);
    if (unserved.count(r.svcName) != 0) {
      EXPECT_EQ(got, (Ids{-1, kUntouched, kUntouched})) << r.svcName;
      EXPECT_EQ(r.agentId, 0) << r.svcName;
      EXPECT_EQ(r.agentHandle, 0) << r.svcName;
    } else {
      EXPECT_EQ(got, (Ids{0, r.agentId, r.moduleId})) << r.svcName;
    }
  }
  return checked;
}

TEST(LookupTest, AgreesWithTheListingOnTheSampleTree) {
  const FixtureTree tree = testsupport::sampleTree();
  SettingsFixture store(tree);
  store.activate();
  // The 4 includes "orphan", which is listed although its lookup fails.
  EXPECT_EQ(expectLookupAgreesWithListing(tree, {"orphan"}), 4);
  const std::pair<const char*, Ids> cases[] = {
      {"alarm", {0, 12, 3}},
      {"billing", {0, 23, 4464}},
      {"plain", {0, 0, 1}},
      {"orphan", {-1, kUntouched, kUntouched}},
      {"noagent", {-1, kUntouched, kUntouched}},
      {"trace", {-1, kUntouched, kUntouched}},  // a node's service, not under services/
      {"Alarm", {-1, kUntouched, kUntouched}},
      {"missing", {-1, kUntouched, kUntouched}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(lookup(name), expected) << name;
}

// Services of every agent and module variant, with the agent groups' odd
// forms: without a final '/', without a '/' before the name, of one name
// twice, with entries twice, and a service that is its own agent.
FixtureTree variedTree(std::set<std::string>& unserved) {
  // The values probe parsing as well as matching: 70000 and -5 do not fit an unsigned 16-bit id,
  // "12abc" has trailing text, "  9" has leading blanks, and one agenthandle is empty. "other"
  // sits under a node instead of the services prefix, so it stays out of the agreement count.
  FixtureTree tree = {
      {"/oxil/agents/both/", {{"agentid", "12"}, {"agenthandle", "7"}}},
      {"/oxil/agents/idonly/", {{"agentid", "70000"}}},
      {"/oxil/agents/handleonly/", {{"agenthandle", "5"}}},
      {"/oxil/agents/twice/", {{"agentid", "1"}, {"agentid", "-5"}}},
      {"/oxil/agents/text/", {{"agentid", "12abc"}, {"agenthandle", ""}}},
      {"/oxil/agents/blank/", {{"agentid", "  9"}}},
      {"/oxil/agents/noslash", {{"agentid", "44"}}},
      {"skipped/", {{"agentid", "55"}}},
      {"/oxil/one/dup/", {{"agentid", "61"}}},
      {"/oxil/two/dup/", {{"agentid", "62"}, {"agenthandle", "1"}}},
      {"/oxil/node1/sac/other/", {{"svctype", "t"}, {"svcagent", "both"}, {"moduleid", "8"}}},
      {kServices + "self/", {{"svctype", "t"}, {"svcagent", "self"}, {"agentid", "77"}}},
      {kServices + "late/", {{"svctype", "t"}, {"svcagent", "late"}}},
  };
  const char* const agents[] = {"both",    "idonly",  "handleonly", "twice",  "text", "blank",
                                "noslash", "skipped", "dup",        "nobody", "BOTH"};
  // Three of the eleven agents serve nothing: "skipped/" has no '/' before its name, "nobody" has
  // no group at all, and "BOTH" differs from "both" in case. Each has four module variants, which
  // makes 12 names.
  unserved = {"s-skipped-0", "s-skipped-1", "s-skipped-2", "s-skipped-3",
              "s-nobody-0",  "s-nobody-1",  "s-nobody-2",  "s-nobody-3",
              "s-BOTH-0",    "s-BOTH-1",    "s-BOTH-2",    "s-BOTH-3"};
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Variants 0 to 3: no moduleid, a plain one, an empty one, and two entries of which the later
  // counts. The spot checks expect 1, 3, 0 and 2 for them.
  const Entries moduleVariants[] = {
      {}, {{"moduleid", "3"}}, {{"moduleid", ""}}, {{"moduleid", "65537"}, {"moduleid", "2"}}};
  for (const char* agent : agents) {
    for (int v = 0; v < 4; ++v) {
      // The first svcagent names an agent that does not exist, so a lookup that took the first
      // entry instead of the last would find nothing for any of these services.
      Entries entries = {{"svctype", "t"}, {"svcagent", "nobody"}, {"svcagent", agent}};
      entries.insert(entries.end(), moduleVariants[v].begin(), moduleVariants[v].end());
      tree.push_back({kServices + "s-" + agent + "-" + std::to_string(v) + "/", entries});
    }
  }
  // An agent group after the services that it serves still serves them.
  tree.push_back({"/oxil/agents/late/", {{"agentid", "88"}, {"agenthandle", "89"}}});
  return tree;
}

TEST(LookupTest, AgreesWithTheListingOnAVariedTree) {
  std::set<std::string> unserved;
  const FixtureTree tree = variedTree(unserved);
  SettingsFixture store(tree);
  store.activate();
  // 11 agents times 4 variants give 44 services, and "self" and "late" make 46.
  EXPECT_EQ(expectLookupAgreesWithListing(tree, unserved), 46);
  // Spot checks of the rules the listing shares.
  EXPECT_EQ(lookup("s-noslash-0"), (Ids{0, 44, 1}));
  // Two groups end in "/dup/", with ids 61 and 62. The later group in the tree supplies the agent
  // id.
  EXPECT_EQ(lookup("s-dup-1"), (Ids{0, 62, 3}));
  // Of the agentid entries "1" and "-5" the last one counts, and -5 in 16 unsigned bits is 65536 -
  // 5 = 65531. The empty moduleid gives 0, unlike a missing one, which gives 1.
  EXPECT_EQ(lookup("s-twice-2"), (Ids{0, 65531, 0}));
  // An agent group without an agentid still serves its services, with agent id 0. That is a
  // successful lookup, not a failed one.
  EXPECT_EQ(lookup("s-handleonly-3"), (Ids{0, 0, 2}));
  EXPECT_EQ(lookup("self"), (Ids{0, 77, 1}));
  EXPECT_EQ(lookup("late"), (Ids{0, 88, 1}));
}

// lookup() once a change is due: SQLite's next lookup sees a commit; on
// PostgreSQL it is seen once the change notice has arrived.
Ids lookupAfterCommit(const std::string& name, const Ids& expected) {
  Ids got = lookup(name);
  // Other stores get a single try, so a stale answer there fails the caller's expectation instead
  // of being retried away.
  if (testsupport::defaultStoreKind() != testsupport::StoreKind::kPostgres) return got;
  // Waits up to 250 times 20 ms, about 5 seconds. On a timeout the last answer is returned, so the
  // caller's check reports what was still being seen.
  for (int i = 0; i < 250 && !(got == expected); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = lookup(name);
  }
  return got;
}

TEST(LookupTest, SeesAChangeWrittenByAnotherConnection) {
  // No svctype here: the lookup needs only svcagent and the agent's group.
  SettingsFixture store({{kServices + "alarm/", {{"svcagent", "ag1"}, {"moduleid", "3"}}},
                         {"/oxil/agents/ag1/", {{"agentid", "12"}}}});
  store.activate();
  EXPECT_EQ(lookup("alarm"), (Ids{0, 12, 3}));
  // The WHERE clause names no group, which is enough because the tree holds just one agentid
  // entry.
  store.exec("UPDATE tbl_setting_para SET value = '13' WHERE name = 'agentid'");
  EXPECT_EQ(lookupAfterCommit("alarm", Ids{0, 13, 3}), (Ids{0, 13, 3}));
  // Points the service at an agent without a group, so an answer found before must turn into a
  // failure rather than linger.
  store.exec("UPDATE tbl_setting_para SET value = 'ag2' WHERE name = 'svcagent'");
  const Ids none{-1, kUntouched, kUntouched};
  EXPECT_EQ(lookupAfterCommit("alarm", none), none);
  // Without a moduleid entry the module id becomes 1, so the 3 of the old tree must not survive
  // the rewrite.
  store.rewrite(
      {{kServices + "alarm/", {{"svcagent", "ag2"}}}, {"/oxil/agents/ag2/", {{"agentid", "21"}}}});
  EXPECT_EQ(lookupAfterCommit("alarm", Ids{0, 21, 1}), (Ids{0, 21, 1}));
  store.rewrite({});
  EXPECT_EQ(lookupAfterCommit("alarm", none), none);
}

TEST(LookupTest, HostileNamesFindNothing) {
  // Groups where a lookup that resolved, split or trimmed names would land.
  const std::vector<std::pair<std::string, std::string>> service = {
      {"svctype", "t"}, {"svcagent", "ag1"}, {"moduleid", "3"}};
  // Each path is a decoy for a name below. "../x" would land on ".../services/../x/" if joined as
  // it is and on "/oxil/sac/x/" if resolved; "x@@@" would land on "x" if cut at the marks.
  const char* const paths[] = {
      "/oxil/sac/services/a/b/",  "/oxil/sac/services/b/",
      "/oxil/sac/services/a/",    "/oxil/sac/x/",
      "/oxil/sac/services/../x/", "/oxil/sac/services/x@@@y/",
      "/oxil/sac/services/y/",    "/oxil/sac/services/&&&/",
      "/oxil/sac/services/",      "/oxil/sac/services//",
      "/oxil/sac/services/x/",
  };
  FixtureTree tree = {{"/oxil/agents/ag1/", {{"agentid", "12"}}}};
  for (const char* path : paths) tree.push_back({path, service});
  SettingsFixture store(tree);
  store.activate();
  // Stops the test if the fixture itself does not work, since every check below expects a failure
  // and would then pass for the wrong reason.
  ASSERT_EQ(lookup("x"), (Ids{0, 12, 3})) << "the store answers plain names";
  for (const char* name : {"a/b", "../x", "x@@@y", "&&&", "", "/", "x/", "/x", "x@@@", "@@@y"}) {
    EXPECT_EQ(lookup(name), (Ids{-1, kUntouched, kUntouched})) << '"' << name << '"';
  }
}

TEST(LookupTest, FindsNothingWithoutAReadableStore) {
  SettingsFixture store(testsupport::sampleTree());
  store.activate();
  ASSERT_EQ(lookup("alarm"), (Ids{0, 12, 3}));
  // The lookup just before succeeded, so this also checks that an earlier answer is not served
  // once the setting is gone.
  unsetenv("OXIL_SETTINGS_DB");
  EXPECT_EQ(lookup("alarm"), (Ids{-1, kUntouched, kUntouched}));
  setenv("OXIL_SETTINGS_DB", "/nonexistent/dir/settings.db", 1);
  EXPECT_EQ(lookup("alarm"), (Ids{-1, kUntouched, kUntouched}));
  // Failures must not stick: once the store is active again, the same process finds the service
  // again.
  store.activate();
  EXPECT_EQ(lookup("alarm"), (Ids{0, 12, 3}));
}

TEST(LookupTest, ManyThreadsAgreeWithASingleThreadedRun) {
  std::set<std::string> unserved;
  const FixtureTree tree = variedTree(unserved);
  SettingsFixture store(tree);
  store.activate();
  const std::set<std::string> serviceNames = serviceGroupNames(tree);
  std::vector<std::string> names(serviceNames.begin(), serviceNames.end());
  // Adds names that find nothing, so failing lookups run alongside successful ones. With the 46
  // services this makes 50 names.
  names.insert(names.end(), {"other", "missing", "a/b", ""});
  std::vector<Ids> expected;
  // The reference answers are taken before any thread starts; afterwards the threads only read
  // this vector.
  for (const std::string& name : names) expected.push_back(lookup(name));

  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> mismatches{0};
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> firstMismatch(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // A start gate: each thread counts itself in and spins until all eight have arrived, so the
      // lookups really overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the names from another starting point.
        for (std::size_t i = 0; i < names.size(); ++i) {
          // With 50 names the threads start at 0, 7, 14 and so on up to 49, all different.
          const std::size_t k = (i + static_cast<std::size_t>(t) * 7) % names.size();
          const Ids got = lookup(names[k]);
          if (got == expected[k]) continue;
          // fetch_add returns the old count, so only one thread sees 0 and writes a message, into
          // its own slot. No lock is needed, as the slots are read after the joins.
          if (mismatches.fetch_add(1) == 0) {
            std::ostringstream out;
            out << names[k] << ": " << got << " instead of " << expected[k];
            firstMismatch[t] = out.str();
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string first;
  for (const std::string& m : firstMismatch) first += m;
  EXPECT_EQ(mismatches.load(), 0) << first;
}

TEST(LookupTest, LookupsDuringRewritesSeeOneWholeStateOrTheOther) {
  // The two trees differ in agent, agent id and module id, so a mix is recognisable: the agent of
  // one with the module of the other would give 12 and 4, or 21 and 3.
  const FixtureTree a = {{kServices + "alarm/", {{"svcagent", "ag1"}, {"moduleid", "3"}}},
                         {"/oxil/agents/ag1/", {{"agentid", "12"}}}};
  const FixtureTree b = {{kServices + "alarm/", {{"svcagent", "ag2"}, {"moduleid", "4"}}},
                         {"/oxil/agents/ag2/", {{"agentid", "21"}}}};
  SettingsFixture store(a);
  store.activate();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Ids got = lookup("alarm");
        lookups.fetch_add(1);
        // A failed lookup counts as torn as well, because "alarm" has an agent in both trees.
        if (!(got == Ids{0, 12, 3}) && !(got == Ids{0, 21, 4})) torn.fetch_add(1);
      }
    });
  }
  // Even rounds write b. The store starts with a, so every rewrite changes it, and the last round,
  // 40, leaves b in place.
  for (int i = 0; i < 41; ++i) store.rewrite(i % 2 == 0 ? b : a);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0) << "of " << lookups.load() << " lookups";
  // Readers may stop before the last change notice arrives on PostgreSQL, hence the waiting form.
  EXPECT_EQ(lookupAfterCommit("alarm", Ids{0, 21, 4}), (Ids{0, 21, 4}))
      << "the last rewrite is seen";
}

}  // namespace
