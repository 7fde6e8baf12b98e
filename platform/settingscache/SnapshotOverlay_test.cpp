#include "SnapshotOverlay.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "SettingsSnapshot.h"
#include "SnapshotRows.h"

namespace oxilsettingscache {
namespace {

// A group with one entry "v"; a null path: the group is gone.
struct Group {
  std::int64_t id;
  const char* path;
  const char* v;
};

void feed(const std::vector<Group>& groups, SnapshotRows& rows, std::int64_t& entry) {
  for (const Group& g : groups) {
    if (g.path == nullptr) {
      rows.changed(g.id);
      continue;
    }
    rows.group(g.id, g.path);
    rows.entry(g.id, ++entry, "v", g.v);
  }
}

// "n=COUNT;" and the "v" of each of the paths /a/ /b/ /c/ ("-" where none).
std::string answers(const SettingsSnapshot& snapshot) {
  std::ostringstream out;
  out << "n=" << snapshot.groupCount() << ';';
  for (const char* path : {"/a/", "/b/", "/c/"}) {
    SettingsSnapshot::Params params;
    out << path << '=' << (snapshot.group(path, params) ? params["v"] : "-") << ';';
  }
  return out.str();
}

// The old states of a set's groups give up their paths before the new ones
// take theirs, so that groups may trade paths in one set, wherever they are
// held; a path that a group outside the set keeps is refused.
TEST(SnapshotOverlayTest, GroupsOfOneSetMayTradePathsButNotTakeAKeptOne) {
  const struct {
    const char* what;
    std::vector<Group> base;
    std::vector<Group> first;  // applied before, so that its groups sit in the overlay
    std::vector<Group> second;
    const char* expected;  // "refused": the second set is
  } cases[] = {
      {"two base groups trade",
       {{1, "/a/", "1"}, {2, "/b/", "2"}},
       {},
       {{1, "/b/", "1"}, {2, "/a/", "2"}},
       "n=2;/a/=2;/b/=1;/c/=-;"},
      {"two overlay groups trade",
       {{1, "/a/", "1"}, {2, "/b/", "2"}},
       {{1, "/a/", "1b"}, {2, "/b/", "2b"}},
       {{1, "/b/", "1c"}, {2, "/a/", "2c"}},
       "n=2;/a/=2c;/b/=1c;/c/=-;"},
      {"an overlay group and a base group trade",
       {{1, "/a/", "1"}, {2, "/b/", "2"}},
       {{1, "/a/", "1b"}},
       {{1, "/b/", "x"}, {2, "/a/", "y"}},
       "n=2;/a/=y;/b/=x;/c/=-;"},
      {"the path of a base group gone in the same set",
       {{1, "/a/", "1"}, {2, "/b/", "2"}},
       {},
       {{1, nullptr, ""}, {2, "/a/", "2"}},
       "n=1;/a/=2;/b/=-;/c/=-;"},
      {"the path of a group gone before",
       {{1, "/a/", "1"}, {2, "/b/", "2"}},
       {{1, nullptr, ""}},
       {{2, "/a/", "2"}},
       "n=1;/a/=2;/b/=-;/c/=-;"},
      {"a new id takes a path given up before",
       {{1, "/a/", "1"}},
       {{1, "/c/", "1"}},
       {{3, "/a/", "3"}},
       "n=2;/a/=3;/b/=-;/c/=1;"},
      {"a new id gone again",
       {{1, "/a/", "1"}},
       {{3, "/b/", "3"}},
       {{3, nullptr, ""}},
       "n=1;/a/=1;/b/=-;/c/=-;"},
      {"the path of a base group outside the set",
       {{1, "/a/", "1"}, {2, "/b/", "2"}},
       {},
       {{2, "/a/", "2"}},
       "refused"},
      {"the path of an overlay group outside the set",
       {{1, "/a/", "1"}, {2, "/b/", "2"}},
       {{1, "/c/", "1"}},
       {{2, "/c/", "2"}},
       "refused"},
      {"one path twice in one set",
       {{1, "/a/", "1"}},
       {},
       {{2, "/c/", "2"}, {3, "/c/", "3"}},
       "refused"},
  };
  for (const auto& c : cases) {
    std::int64_t entry = 0;
    SnapshotRows base;
    feed(c.base, base, entry);
    std::shared_ptr<const SettingsSnapshot> snapshot = SettingsSnapshot::build(base);
    if (!c.first.empty()) {
      SnapshotRows first;
      feed(c.first, first, entry);
      snapshot = snapshot->applied(first);
      ASSERT_NE(snapshot, nullptr) << c.what;
      ASSERT_GT(snapshot->overlayGroups(), 0u) << c.what;
    }
    SnapshotRows second;
    feed(c.second, second, entry);
    const auto next = snapshot->applied(second);
    EXPECT_EQ(next ? answers(*next) : "refused", c.expected) << c.what;
  }
}

}  // namespace
}  // namespace oxilsettingscache
