#include "ChangeSet.h"

#include <gtest/gtest.h>

#include <sstream>

#include "SnapshotRows.h"

namespace oxilsettingscache {
namespace {

// One row as a store hands it over.
struct Row {
  enum Kind { kGroup, kEntry, kChanged } kind;
  std::int64_t group;
  std::int64_t entry;  // kEntry
  std::string a;       // kGroup: the path; kEntry: the name
  std::string b;       // kEntry: the value
};

Row groupRow(std::int64_t id, std::string path) {
  return {Row::kGroup, id, 0, std::move(path), ""};
}
Row entryRow(std::int64_t group, std::int64_t id, std::string name, std::string value) {
  return {Row::kEntry, group, id, std::move(name), std::move(value)};
}
Row changedRow(std::int64_t id) { return {Row::kChanged, id, 0, "", ""}; }

// "id path name=value ...;" a group, "id gone;" a gone one, in the set's order.
std::string describe(const ChangeSet& set) {
  std::ostringstream out;
  for (const auto& [id, group] : set.groups()) {
    out << id;
    if (!group) {
      out << " gone;";
      continue;
    }
    out << ' ' << group->path;
    for (const auto& [name, value] : group->entries) out << ' ' << name << '=' << value;
    out << ';';
  }
  return out.str();
}

std::string setOf(const std::vector<Row>& rows) {
  SnapshotRows sink;
  for (const Row& row : rows) {
    switch (row.kind) {
      case Row::kGroup:
        sink.group(row.group, row.a);
        break;
      case Row::kEntry:
        sink.entry(row.group, row.entry, row.a, row.b);
        break;
      case Row::kChanged:
        sink.changed(row.group);
        break;
    }
  }
  return describe(ChangeSet(sink));
}

// Each id once and ascending, whatever order and repeats the rows come in;
// a group row counts over a changed() alone; entries follow the rules of a
// whole load, and those of no living group of the set are dropped.
TEST(ChangeSetTest, EachIdOnceWithItsStateNow) {
  const struct {
    const char* what;
    std::vector<Row> rows;
    const char* expected;
  } cases[] = {
      {"no rows", {}, ""},
      {"a group, its entries by name",
       {groupRow(5, "/a/"), entryRow(5, 1, "z", "1"), entryRow(5, 2, "b", "2")},
       "5 /a/ b=2 z=1;"},
      {"entries before their group", {entryRow(5, 1, "x", "1"), groupRow(5, "/a/")}, "5 /a/ x=1;"},
      {"the later group row of one id", {groupRow(5, "/a/"), groupRow(5, "/b/")}, "5 /b/;"},
      {"changed() alone", {changedRow(7)}, "7 gone;"},
      {"changed() before a group row", {changedRow(5), groupRow(5, "/a/")}, "5 /a/;"},
      {"changed() after a group row", {groupRow(5, "/a/"), changedRow(5)}, "5 /a/;"},
      {"ids ascending, each once",
       {groupRow(9, "/c/"), changedRow(3), groupRow(1, "/a/"), changedRow(9), changedRow(3),
        changedRow(3)},
       "1 /a/;3 gone;9 /c/;"},
      {"negative and zero ids", {groupRow(0, "/z/"), changedRow(-4)}, "-4 gone;0 /z/;"},
      {"entries of a gone group", {changedRow(4), entryRow(4, 1, "x", "y")}, "4 gone;"},
      {"entries of an id the set does not name",
       {groupRow(1, "/a/"), entryRow(2, 1, "x", "y"), entryRow(0, 2, "x", "y")},
       "1 /a/;"},
      {"of one name the higher entry id, though it came first",
       {groupRow(1, "/a/"), entryRow(1, 9, "v", "new"), entryRow(1, 2, "v", "old")},
       "1 /a/ v=new;"},
      {"of one entry id the later row",
       {groupRow(1, "/a/"), entryRow(1, 3, "v", "first"), entryRow(1, 3, "v", "second")},
       "1 /a/ v=second;"},
      {"an entry id's group is its own",
       {groupRow(1, "/a/"), groupRow(2, "/b/"), entryRow(2, 1, "v", "b"), entryRow(1, 1, "v", "a")},
       "1 /a/ v=a;2 /b/ v=b;"},
      {"empty names and values", {groupRow(1, ""), entryRow(1, 1, "", "")}, "1  =;"},
  };
  for (const auto& c : cases) EXPECT_EQ(setOf(c.rows), c.expected) << c.what;
}

}  // namespace
}  // namespace oxilsettingscache
