/*
 * Tests snapshots by comparing their answers as text. Small hand-made stores pin down single
 * rules, such as which duplicate wins and how a service takes its agent's numbers, and a store of
 * 20000 groups exercises the index. A random test keeps a plain model of the store beside a
 * snapshot, feeds the same changes to both, and compares the snapshot with one built afresh from
 * the model. The model's groups pass through listOf() for an ordered build and through feed() for
 * shuffled rows.
 */
#include "SettingsSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "SnapshotRows.h"

namespace oxilsettingscache {
namespace {

using Params = SettingsSnapshot::Params;

SimGroup group(std::string path, std::list<SimPara> params) {
  return SimGroup{"", std::move(path), std::move(params)};
}

// A Params map is sorted by name, so equal maps give equal text whatever order they were filled
// in.
std::string describe(const Params& params) {
  std::ostringstream out;
  for (const auto& [name, value] : params) out << name << '=' << value << ';';
  return out.str();
}

std::string serviceInfo(const SettingsSnapshot& snapshot, const std::string& path) {
  Params out;
  if (!snapshot.serviceInfo(path, out)) return "(none)";
  return describe(out);
}

// Starts from a map with an entry in it, to check both promises of group(): a miss must leave that
// entry alone, or the answer is "(touched)", and a hit must remove it, or "stale=1;" shows up in
// the text.
std::string groupOf(const SettingsSnapshot& snapshot, std::string_view path) {
  Params out{{"stale", "1"}};
  if (!snapshot.group(path, out)) return describe(out) == "stale=1;" ? "(none)" : "(touched)";
  return describe(out);
}

TEST(SettingsSnapshotTest, GroupAnswersItsOwnEntriesTheLaterOfTwoWinning) {
  const SettingsSnapshot snapshot({
      group("/oxil/sac/services/alarm/",
            {{"svctype", "a"}, {"moduleid", "3"}, {"svctype", "b"}, {"", "e"}}),
      group("/oxil/empty/", {}),
      group("/twice/", {{"v", "1"}}),
      group("/twice/", {{"w", "2"}}),
  });
  // The path of 13 bytes is the 12 of "/oxil/empty/" and a NUL, so a lookup that stopped at the
  // NUL would wrongly find the group. The entry with an empty name is an ordinary one and sorts
  // first, as "=e;".
  const std::pair<std::string_view, const char*> cases[] = {
      {"/oxil/sac/services/alarm/", "=e;moduleid=3;svctype=b;"},
      {"/oxil/empty/", ""},
      // Of two groups of one path the later counts.
      {"/twice/", "w=2;"},
      // Paths are exact.
      {"/oxil/sac/services/alarm", "(none)"},
      {"/oxil/sac/services/Alarm/", "(none)"},
      {"", "(none)"},
      {std::string_view("/oxil/empty/\0", 13), "(none)"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(groupOf(snapshot, path), expected) << path;
  EXPECT_TRUE(snapshot.hasGroup("/oxil/empty/"));
  EXPECT_FALSE(snapshot.hasGroup("/oxil/empty"));
}

// Many groups through the index: every one found with its own entries, and
// the split form of a service path finds what the whole path finds, long
// paths included.
TEST(SettingsSnapshotTest, EveryGroupOfALargeStoreIsFoundByEitherForm) {
  std::list<SimGroup> groups;
  // Long enough that the split form of serviceInfo() cannot use its 512 bytes of stack. Every
  // thousandth service has such a name, so 20 of the 20000 take the heap path.
  const std::string longName(700, 'n');
  for (int i = 0; i < 20000; ++i) {
    const std::string name = (i % 1000 == 0 ? longName : "svc") + std::to_string(i);
    groups.push_back(
        group("/oxil/sac/services/" + name + "/",
              {{"svcagent", "ag" + std::to_string(i % 7)}, {"moduleid", std::to_string(i)}}));
  }
  for (int a = 0; a < 7; ++a) {
    groups.push_back(
        group("/oxil/agents/ag" + std::to_string(a) + "/", {{"agentid", std::to_string(100 + a)}}));
  }
  const SettingsSnapshot snapshot(groups);
  EXPECT_EQ(snapshot.groupCount(), groups.size());
  int wrong = 0;
  for (int i = 0; i < 20000 && wrong < 5; ++i) {
    const std::string name = (i % 1000 == 0 ? longName : "svc") + std::to_string(i);
    const std::string path = "/oxil/sac/services/" + name + "/";
    // Service 8, for example, names ag1 (8 % 7), whose "agentid" is 101. The agents have no
    // handle, so "agenthandle" is 0 throughout.
    const std::string expected = "agenthandle=0;agentid=" + std::to_string(100 + i % 7) +
                                 ";moduleid=" + std::to_string(i) + ";svcagent=ag" +
                                 std::to_string(i % 7) + ";";
    Params split;
    const bool found = snapshot.serviceInfo("/oxil/sac/services/", name, split);
    if (serviceInfo(snapshot, path) != expected || !found || describe(split) != expected) {
      // The loop ends after five failures, so that a broken index does not report thousands.
      ADD_FAILURE() << path.substr(0, 40) << ": " << serviceInfo(snapshot, path) << " / "
                    << describe(split);
      ++wrong;
    }
  }
  Params none;
  EXPECT_FALSE(snapshot.serviceInfo("/oxil/sac/services/", "svc20000", none));
  // The long name without its digits is only a prefix of names in the store, and a prefix must not
  // match.
  EXPECT_FALSE(snapshot.serviceInfo("/oxil/sac/services/", longName, none));
  // The texts it holds, and not many times that.
  EXPECT_GT(snapshot.heapBytes(), snapshot.textBytes());
}

// Covers each way a service and its agent can fit together. ag1 has two "agentid" entries, so 13
// counts and not 12; ag4's path has no closing slash and still names it; "/s/twice/" follows the
// later of its two "svcagent" entries; and "AG1" finds nothing, as names are matched by case.
TEST(SettingsSnapshotTest, ServiceInfoJoinsTheServingAgent) {
  const SettingsSnapshot snapshot({
      group("/s/full/", {{"svcagent", "ag1"}, {"moduleid", "3"}, {"x", "y"}}),
      group("/s/nomodule/", {{"svcagent", "ag1"}}),
      group("/s/emptymodule/", {{"svcagent", "ag1"}, {"moduleid", ""}}),
      group("/s/unserved/", {{"svcagent", "nobody"}, {"agentid", "5"}, {"agenthandle", "6"}}),
      group("/s/noagent/", {{"moduleid", "4"}, {"agentid", "5"}}),
      group("/s/emptyagent/", {{"svcagent", ""}, {"moduleid", "4"}}),
      group("/s/own/", {{"svcagent", "ag1"}, {"agentid", "99"}}),
      group("/s/twice/", {{"svcagent", "nobody"}, {"svcagent", "ag1"}}),
      group("/s/handleonly/", {{"svcagent", "ag3"}}),
      group("/s/idonly/", {{"svcagent", "ag4"}}),
      group("/s/case/", {{"svcagent", "AG1"}}),
      group("/s/empty/", {{"svcagent", "empty"}}),
      group("/oxil/agents/ag1/", {{"agentid", "12"}, {"agenthandle", "7"}, {"agentid", "13"}}),
      group("/oxil/agents/ag3/", {{"agenthandle", "31"}}),
      group("/oxil/agents/ag4", {{"agentid", "41"}}),
      group("/oxil/agents/", {{"agentid", "1"}}),
      group("/oxil/notagent/empty/", {{"svcagent", "x"}}),
      group("/", {{"agentid", "2"}}),
  });
  const std::pair<const char*, const char*> cases[] = {
      {"/s/full/", "agenthandle=7;agentid=13;moduleid=3;svcagent=ag1;x=y;"},
      {"/s/nomodule/", "agenthandle=7;agentid=13;moduleid=1;svcagent=ag1;"},
      {"/s/emptymodule/", "agenthandle=7;agentid=13;moduleid=;svcagent=ag1;"},
      // Without a serving agent there are no agent numbers, not even its own.
      {"/s/unserved/", "moduleid=1;svcagent=nobody;"},
      {"/s/noagent/", "moduleid=4;"},
      {"/s/emptyagent/", "moduleid=4;svcagent=;"},
      {"/s/own/", "agenthandle=7;agentid=13;moduleid=1;svcagent=ag1;"},
      {"/s/twice/", "agenthandle=7;agentid=13;moduleid=1;svcagent=ag1;"},
      {"/s/handleonly/", "agenthandle=31;agentid=0;moduleid=1;svcagent=ag3;"},
      {"/s/idonly/", "agenthandle=0;agentid=41;moduleid=1;svcagent=ag4;"},
      {"/s/case/", "moduleid=1;svcagent=AG1;"},
      // A group with no agent entries is no agent, whatever its name.
      {"/s/empty/", "moduleid=1;svcagent=empty;"},
      {"/s/missing/", "(none)"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(serviceInfo(snapshot, path), expected) << path;
}

TEST(SettingsSnapshotTest, TheLastAgentGroupOfANameWinsAndUnnamedOnesServeNone) {
  const SettingsSnapshot snapshot({
      group("/s/a/", {{"svcagent", "ag1"}}),
      group("/oxil/agents/ag1/", {{"agentid", "1"}, {"agenthandle", "1"}}),
      group("/oxil/node2/ag1/", {{"agentid", "2"}}),
      // No '/' before the name: skipped, although it comes last.
      group("ag1/", {{"agentid", "3"}, {"agenthandle", "3"}}),
  });
  // The group under node2 comes later and serves alone: its missing handle reads 0 and is not
  // filled in with the 1 of the earlier ag1 group.
  EXPECT_EQ(serviceInfo(snapshot, "/s/a/"), "agenthandle=0;agentid=2;moduleid=1;svcagent=ag1;");
}

// A hit must drop what the caller's map held before, and a miss must leave it as it was.
TEST(SettingsSnapshotTest, ServiceInfoReplacesWhatTheMapHeld) {
  const SettingsSnapshot snapshot({group("/s/a/", {{"moduleid", "2"}})});
  Params out{{"stale", "1"}};
  ASSERT_TRUE(snapshot.serviceInfo("/s/a/", out));
  EXPECT_EQ(describe(out), "moduleid=2;");
  Params untouched{{"stale", "1"}};
  EXPECT_FALSE(snapshot.serviceInfo("/s/b/", untouched));
  EXPECT_EQ(describe(untouched), "stale=1;");
}

// The store as a plain model: group id -> path and entries in entry order.
struct ModelGroup {
  std::string path;
  std::vector<std::tuple<std::int64_t, std::string, std::string>> entries;  // id, name, value
};
using Model = std::map<std::int64_t, ModelGroup>;

// The map yields ids in ascending order, as the list constructor needs. The constructor numbers
// the groups anew by position, which keeps their order and so the same winners.
std::list<SimGroup> listOf(const Model& model) {
  std::list<SimGroup> groups;
  for (const auto& [id, group] : model) {
    groups.push_back(SimGroup{std::to_string(id), group.path, {}});
    for (const auto& [entry, name, value] : group.entries) {
      groups.back().params.push_back(SimPara{name, value});
    }
  }
  return groups;
}

// Feeds the groups of `ids` (all when null) in a shuffled order of rows.
void feed(const Model& model, const std::set<std::int64_t>* ids, SnapshotRows& rows,
          std::mt19937& random) {
  // The calls are collected first and then shuffled as a whole, so an entry may arrive before its
  // group, and changed() before or after the rows it speaks of. They refer to strings inside
  // `model`, which must not change until they have run.
  std::vector<std::function<void()>> calls;
  for (const auto& [id, group] : model) {
    if (ids != nullptr && ids->count(id) == 0) continue;
    calls.push_back([&rows, id = id, &group = group] { rows.group(id, group.path); });
    for (const auto& [entry, name, value] : group.entries) {
      calls.push_back([&rows, id = id, entry = entry, &name = name, &value = value] {
        rows.entry(id, entry, name, value);
      });
    }
  }
  if (ids != nullptr) {
    // An id is announced even when the model no longer has it. Having no rows is what tells the
    // snapshot that the group is gone.
    for (const std::int64_t id : *ids) calls.push_back([&rows, id] { rows.changed(id); });
  }
  std::shuffle(calls.begin(), calls.end(), random);
  for (const auto& call : calls) call();
}

bool hasDuplicatePaths(const Model& model) {
  std::set<std::string> paths;
  for (const auto& [id, group] : model) {
    if (!paths.insert(group.path).second) return true;
  }
  return false;
}

// Random change sets applied one after the other answer, for every path,
// what a snapshot built from the whole model answers; so does a full load
// whose rows come in any order. A set that gives two groups one path is
// refused, and so are sets onto a state that has two.
TEST(SettingsSnapshotTest, ChangeSetsAppliedAnswerAsAWholeLoadOfTheSameState) {
  constexpr std::int64_t kIds = 700;
  const char* const kNames[] = {"svcagent", "moduleid", "agentid", "agenthandle", "x", ""};
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    // Gives 0 to n - 1. The generator has a fixed seed and also drives the shuffles, so with one
    // standard library a failing seed and step come up again.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Gathers every path ever used, along with some that may never be. Paths that groups have
    // since left are asked again, which shows up a base group that should be masked.
    std::set<std::string> paths = {"/absent/", "", "/n0/"};
    auto pathFor = [&](std::int64_t id) {
      // Six in ten are services, three in ten agents under a random node, and one in ten agents
      // without a closing slash. Several groups thus compete for the names ag0 to ag3.
      const int kind = pick(10);
      std::string path =
          kind < 6   ? "/s/svc" + std::to_string(id) + "/"
          : kind < 9 ? "/n" + std::to_string(pick(100000)) + "/ag" + std::to_string(pick(4)) + "/"
                     : "/o" + std::to_string(id) + "/ag" + std::to_string(pick(4));
      paths.insert(path);
      return path;
    };
    std::int64_t nextEntry = 0;
    auto groupFor = [&](std::int64_t id) {
      ModelGroup group{pathFor(id), {}};
      for (int e = pick(5); e > 0; --e) {
        const std::string name = kNames[pick(6)];
        // Services ask for ag0 to ag4 while agent paths stop at ag3, so some name an agent that
        // does not exist.
        const std::string value =
            name == "svcagent" ? "ag" + std::to_string(pick(5)) : std::to_string(pick(3));
        // Entry ids rise through the whole run, so the order in the list is also the order of ids,
        // and a name drawn twice has its later value count.
        group.entries.emplace_back(++nextEntry, name, value);
      }
      return group;
    };
    Model model;
    // Only the odd ids exist at first, 350 groups, so that later changes add groups as well as
    // replace and remove them.
    for (std::int64_t id = 1; id <= kIds; id += 2) model[id] = groupFor(id);
    SnapshotRows first;
    feed(model, nullptr, first, random);
    std::shared_ptr<const SettingsSnapshot> kept = SettingsSnapshot::build(first);
    int applied = 0;
    int refused = 0;
    bool merged = false;
    std::set<std::int64_t> ids;
    for (int step = 0; step < 1200; ++step) {
      // The groups of a duplicate made last time move on.
      for (int n = 1 + pick(6); n > 0; --n) ids.insert(1 + pick(kIds));
      for (const std::int64_t id : ids) {
        if (pick(4) == 0) {
          // The id may not be in the model at all. It then goes into the set as a removal of a
          // group that never was, which must do no harm.
          model.erase(id);
        } else {
          model[id] = groupFor(id);
        }
      }
      std::set<std::int64_t> duplicated;
      if (pick(100) == 0 && model.size() > 2) {
        // Now and then two groups of one path.
        const auto& other = *std::next(model.begin(), pick(static_cast<int>(model.size())));
        const std::int64_t id = 1 + pick(kIds);
        if (other.first != id) {
          // `other` stays valid here, since inserting into a std::map moves no element, and the
          // ids differ, so the path is not copied from the group being replaced.
          model[id] = ModelGroup{other.second.path, {}};
          ids.insert(id);
          duplicated = {id, other.first};
        }
      }
      SnapshotRows changes;
      feed(model, &ids, changes, random);
      // Read before the change is applied, since a refusal can come from the old state as well as
      // from the new one.
      const bool couldTake = kept->takesChanges();
      const std::size_t overlayBefore = kept->overlayGroups();
      std::shared_ptr<const SettingsSnapshot> next = kept->applied(changes);
      const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      // Null is expected exactly when the old state had two groups of one path or the new one has.
      // The model is searched for duplicates rather than trusting `duplicated`, as random agent
      // paths can also meet by chance.
      ASSERT_EQ(next == nullptr, !couldTake || hasDuplicatePaths(model)) << context;
      if (next) {
        ++applied;
        // A merged snapshot has no overlay, so its count falls to 0, where a step without a merge
        // carries the earlier changes along.
        merged = merged || next->overlayGroups() < overlayBefore;
      } else {
        ++refused;
        // Does what a caller does after a refusal and loads everything. This snapshot may itself
        // hold the duplicate; the next step is then refused too, and loads a state that takes
        // changes again once the pair has moved apart.
        SnapshotRows all;
        feed(model, nullptr, all, random);
        next = SettingsSnapshot::build(all);
      }
      kept = next;
      ids = duplicated;
      // Comparing every path is slow, so it is done at each tenth step and at each of the last
      // ten.
      if (step % 10 != 0 && step < 1190) continue;
      const SettingsSnapshot whole(listOf(model));
      ASSERT_EQ(kept->groupCount(), whole.groupCount()) << context;
      ASSERT_EQ(kept->textBytes(), whole.textBytes()) << context;
      for (const std::string& path : paths) {
        ASSERT_EQ(groupOf(*kept, path), groupOf(whole, path)) << context << " " << path;
        ASSERT_EQ(serviceInfo(*kept, path), serviceInfo(whole, path)) << context << " " << path;
      }
    }
    // Guards the test itself: a run that mostly refused, never refused or never merged would pass
    // the comparisons without having tried those paths.
    EXPECT_GT(applied, 600) << seed;
    EXPECT_GT(refused, 0) << seed;
    EXPECT_TRUE(merged) << seed << ": the overlay was merged into a new base";
  }
}

TEST(SettingsSnapshotTest, AWholeLoadTakesRowsInAnyOrder) {
  Model model;
  // The entry ids are out of order on purpose: "new" has id 5 and "old" id 2, so "new" counts
  // although neither position nor arrival says so.
  model[30] = {"/s/a/", {{9, "svcagent", "ag"}, {2, "v", "old"}, {5, "v", "new"}}};
  model[10] = {"/n1/ag/", {{1, "agentid", "1"}}};
  model[20] = {"/n2/ag/", {{3, "agenthandle", "2"}}};  // the higher id serves
  model[40] = {"/s/a/", {{4, "v", "later"}}};          // same path: the higher id counts
  const std::string big(300000, 'b');                  // a piece over one block
  model[50] = {"/big/", {{6, big, big}}};
  std::mt19937 random(7);
  for (int order = 0; order < 20; ++order) {
    SnapshotRows rows;
    feed(model, nullptr, rows, random);
    const auto snapshot = SettingsSnapshot::build(rows);
    // Groups 30 and 40 share this path and 40 counts whole: nothing of group 30, such as its
    // "svcagent", is mixed in.
    EXPECT_EQ(groupOf(*snapshot, "/s/a/"), "v=later;") << order;
    Params out;
    ASSERT_TRUE(snapshot->group("/big/", out));
    EXPECT_EQ(out.at(big), big);
    EXPECT_FALSE(snapshot->takesChanges());
    // With group 40 moved away no path is used twice, so group 30 answers for its own path and the
    // snapshot takes changes.
    model[40].path = "/s/b/";
    SnapshotRows again;
    feed(model, nullptr, again, random);
    const auto other = SettingsSnapshot::build(again);
    EXPECT_EQ(groupOf(*other, "/s/a/"), "svcagent=ag;v=new;") << order;
    // Agent group 20 serves "ag" in place of group 10, so the handle is 2 and the id 0, not the 1
    // of group 10.
    EXPECT_EQ(serviceInfo(*other, "/s/a/"), "agenthandle=2;agentid=0;moduleid=1;svcagent=ag;v=new;")
        << order;
    EXPECT_TRUE(other->takesChanges());
    // Puts the duplicate back, as the next round begins by expecting it.
    model[40].path = "/s/a/";
  }
}

}  // namespace
}  // namespace oxilsettingscache
