/*
 * Checks the plan reader against EXPLAIN output built by hand, so no server is needed. Small
 * helpers nest JSON text into a tree shaped like the plan of the store's join, and the tests hang
 * one extra node under that join or replace the whole tree. What changes in the verdict is then
 * due to that node.
 */
#include "PgPlanCheck.h"

#include <gtest/gtest.h>

namespace oxilsettingsdb::pg {
namespace {

// Stands in the place of the pairs that PgStore learns from the plan of its own statement.
const RelationSet kSettings = {{"public", "tbl_setting_group"}, {"public", "tbl_setting_para"}};

// `children` is the finished text of one or more nodes, joined by commas. Nothing is escaped, so
// names must hold no quotes or backslashes. Without a relation the schema is dropped too:
// scan("Hash", "", "") gives {"Node Type": "Hash"}.
std::string scan(const std::string& type, const std::string& schema, const std::string& relation,
                 const std::string& children = "") {
  std::string node = "{\"Node Type\": \"" + type + "\"";
  if (!relation.empty()) {
    node += ", \"Relation Name\": \"" + relation + "\", \"Schema\": \"" + schema + "\"";
  }
  if (!children.empty()) node += ", \"Plans\": [" + children + "]";
  return node + "}";
}

std::string plan(const std::string& top) { return "[{\"Plan\": " + top + "}]"; }

// The shape of the statement's plan, with one more child under the join.
std::string joinWith(const std::string& extra) {
  // The tree is Sort over Hash Join, whose children are a Seq Scan, a Hash over another Seq Scan,
  // and then `extra`.
  std::string children = scan("Seq Scan", "public", "tbl_setting_para") + "," +
                         scan("Hash", "", "", scan("Seq Scan", "public", "tbl_setting_group"));
  if (!extra.empty()) children += "," + extra;
  return plan(scan("Sort", "", "", scan("Hash Join", "", "", children)));
}

TEST(PgPlanCheckTest, CollectsTheRelationsOfEveryNode) {
  RelationSet relations;
  ASSERT_TRUE(planRelations(joinWith(scan("Seq Scan", "pg_catalog", "pg_class")), relations));
  // The parentheses around the set keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(relations, (RelationSet{{"public", "tbl_setting_group"},
                                    {"public", "tbl_setting_para"},
                                    {"pg_catalog", "pg_class"}}));
}

TEST(PgPlanCheckTest, AcceptsOnlyPlainReadsOfTheSettingsTables) {
  struct Case {
    const char* what;
    std::string json;
    bool confined;
  };
  // Most refused cases have a single fault, so that one rule must catch it. The foreign scan names
  // an allowed table and fails by its type alone; the scan in schema "other" has a plain type and
  // fails by its schema. The nested catalog sits under plain nodes, so it is found only if the
  // walk goes all the way down.
  const Case cases[] = {
      {"the statement alone", joinWith(""), true},
      {"a subquery on the settings tables",
       joinWith(scan("Index Only Scan", "public", "tbl_setting_group")), true},
      {"a catalog", joinWith(scan("Seq Scan", "pg_catalog", "pg_authid")), false},
      {"a settings table of another schema",
       joinWith(scan("Seq Scan", "other", "tbl_setting_para")), false},
      {"another table", joinWith(scan("Index Scan", "public", "secret")), false},
      {"the version row", joinWith(scan("Seq Scan", "public", "tbl_setting_version")), false},
      {"a function scan", joinWith(scan("Function Scan", "", "")), false},
      {"a foreign table", joinWith(scan("Foreign Scan", "public", "tbl_setting_para")), false},
      {"recursion", joinWith(scan("Recursive Union", "", "", scan("WorkTable Scan", "", ""))),
       false},
      {"row locks", plan(scan("LockRows", "", "", scan("Seq Scan", "public", "tbl_setting_group"))),
       false},
      {"a deeply nested catalog",
       joinWith(scan("Subquery Scan", "", "",
                     scan("Nested Loop", "", "", scan("Seq Scan", "pg_catalog", "pg_class")))),
       false},
      {"not a plan", "{}", false},
      {"not JSON", "EXPLAIN", false},
      {"a node without a type", plan("{\"Plans\": []}"), false},
      {"children that are no list", plan("{\"Node Type\": \"Result\", \"Plans\": 1}"), false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(planIsConfined(c.json, kSettings, why), c.confined) << c.what << ": " << why;
    // A refusal needs a reason even where no node was at fault: with "Plans": 1 the Result node
    // itself passes, and the text comes from the fallback after the walk.
    if (!c.confined) {
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace oxilsettingsdb::pg
