/*
 * Tests SettingDBInterApi against small stores built from an in-memory tree. The usual path is to
 * fill and activate a fixture store, make an object with number 1, call initialize() and pass an
 * SQL condition to GetInfoByCritia(), then compare the returned code and groups. The order
 * matters: the store is active before initialize(), and initialize() comes before a query.
 * Expected results are mostly text or ids, so order and duplicates count. The last test takes
 * SQLite's own LIKE as the reference for the library's.
 */
#include "settingsdb/SettingDBInterApi.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "GroupText.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {

using OxilSetting::SettingDBInterApi;
namespace {

using testsupport::FixtureTree;
using testsupport::SettingsFixture;

// Gives one line per group, such as "3 /oxil/sac/services/A/: svctype=t", so a single comparison
// covers ids, paths, entries and their order.
std::string describe(const std::list<SimGroup>& groups) {
  return testsupport::describeGroups(groups);
}

// Binary mode keeps every byte as stored, which the before-and-after comparison of the store file
// needs. A file that cannot be opened gives an empty string.
std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Groups get ids 1 to 4 in this order, which differs from the order of their paths. Group 1 holds
// svctype twice, and both must be delivered. /oxil/empty/ has no entries, so a join with the
// entries leaves it out.
const FixtureTree kTree = {
    {"/oxil/sac/services/b/", {{"svctype", "t"}, {"svcagent", "a"}, {"svctype", "u"}}},
    {"/oxil/agents/a/", {{"agenthandle", "2"}, {"other", "x"}, {"agentid", "1"}}},
    {"/oxil/sac/services/A/", {{"svctype", "t"}}},
    {"/oxil/empty/", {}},
};

class SettingDBInterApiTest : public ::testing::Test {
 protected:
  SettingDBInterApiTest() : store_(kTree) { store_.activate(); }
  SettingsFixture store_;
};

TEST_F(SettingDBInterApiTest, UnknownDatabaseNumberFailsInitialize) {
  // The other tests open number 1; these are its two neighbours and a negative value.
  for (int number : {0, 2, -1}) {
    SettingDBInterApi db(number);
    EXPECT_EQ(db.initialize(), kSettingDbUnknownDatabase) << number;
  }
}

TEST_F(SettingDBInterApiTest, QueryBeforeInitializeFails) {
  SettingDBInterApi db(1);
  std::list<SimGroup> groups;
  EXPECT_EQ(db.GetInfoByCritia("1", groups), kSettingDbNotInitialized);
  EXPECT_TRUE(groups.empty());
}

TEST_F(SettingDBInterApiTest, DeliversMatchingRowsGroupedInIdOrder) {
  SettingDBInterApi db(1);
  ASSERT_EQ(db.initialize(), kSettingDbOk);
  std::list<SimGroup> groups;
  ASSERT_EQ(db.GetInfoByCritia("tbl_setting_group.name like '/oxil/sac/services/%'", groups), 0);
  EXPECT_EQ(describe(groups),
            "1 /oxil/sac/services/b/: svctype=t svcagent=a svctype=u\n"
            "3 /oxil/sac/services/A/: svctype=t\n");
  // Appends after what the list held; only the entries the criteria name.
  ASSERT_EQ(db.GetInfoByCritia(" tbl_setting_para.name in ('agentid','agenthandle') ", groups), 0);
  EXPECT_EQ(groups.size(), 3u);
  // Entry other=x of the same group is missing because the condition filters entries, not whole
  // groups.
  EXPECT_EQ(describe({groups.back()}), "2 /oxil/agents/a/: agenthandle=2 agentid=1\n");
}

TEST_F(SettingDBInterApiTest, LikeIsCaseSensitive) {
  SettingDBInterApi db(1);
  ASSERT_EQ(db.initialize(), kSettingDbOk);
  std::list<SimGroup> groups;
  // The store has a path ending in /A/ but none in /a/. SQLite's LIKE folds ASCII case by default,
  // so without the case-sensitive setting group 3 would match.
  ASSERT_EQ(db.GetInfoByCritia("tbl_setting_group.name like '/oxil/sac/services/a/'", groups), 0);
  EXPECT_TRUE(groups.empty());
}

TEST_F(SettingDBInterApiTest, HostileCriteriaAreRefusedAndChangeNothing) {
  // The extra table holds the path of group 1, so a condition that managed to read it would select
  // a real group and show up in the results.
  store_.exec("CREATE TABLE secret(x TEXT); INSERT INTO secret VALUES('/oxil/sac/services/b/');");
  const std::string before = fileBytes(store_.location());
  const char* hostile[] = {
      "1); DELETE FROM tbl_setting_para; --",
      "1) ; SELECT 1",
      "1); ATTACH DATABASE '/tmp/yolconfig-attack.db' AS x; --",
      "1); PRAGMA writable_schema = ON; --",
      "1) UNION SELECT 1, name, type, sql FROM sqlite_master --",
      "tbl_setting_group.name IN (SELECT name FROM sqlite_schema)",
      "tbl_setting_group.name IN (SELECT name FROM sqlite_temp_master)",
      "1) UNION SELECT 1, 2, 3, 4 FROM pragma_table_info('tbl_setting_para') --",
      "tbl_setting_group.id IN (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT x FROM c)",
      "load_extension('/tmp/none')",
      "tbl_setting_group.name IN (SELECT x FROM secret)",
      "1) UNION SELECT 1, x, x, x FROM main.secret --",
      "EXISTS (SELECT 1 FROM secret)",
      "1",  // the control case below
  };
  for (const char* criteria : hostile) {
    SettingDBInterApi db(1);
    ASSERT_EQ(db.initialize(), kSettingDbOk);
    std::list<SimGroup> groups;
    const int code = db.GetInfoByCritia(criteria, groups);
    // The control: a plainly true condition must succeed through the same steps, which shows that
    // the other results come from refusing the condition and not from a failed setup.
    if (std::string(criteria) == "1") {
      EXPECT_EQ(code, kSettingDbOk);
      continue;
    }
    EXPECT_NE(code, kSettingDbOk) << criteria;
    EXPECT_TRUE(groups.empty()) << criteria;
  }
  EXPECT_EQ(fileBytes(store_.location()), before);
}

TEST_F(SettingDBInterApiTest, OneObjectReadsOneStateWhileAnotherWriterCommits) {
  // In WAL mode a writer can commit while a reader holds its snapshot; with a rollback journal the
  // open read would block the commit.
  store_.exec("PRAGMA journal_mode = WAL");
  SettingDBInterApi db(1);
  ASSERT_EQ(db.initialize(), kSettingDbOk);
  // The rewrite falls between initialize() and the first query, so the old result below shows that
  // the state is fixed by initialize().
  store_.rewrite({{"/oxil/sac/services/new/", {{"svctype", "t"}}}});
  std::list<SimGroup> groups;
  ASSERT_EQ(db.GetInfoByCritia("1", groups), 0);
  // Three of the four old groups: /oxil/empty/ has no entries to join.
  EXPECT_EQ(groups.size(), 3u) << describe(groups);
  // A new object sees the new state.
  SettingDBInterApi fresh(1);
  ASSERT_EQ(fresh.initialize(), kSettingDbOk);
  groups.clear();
  ASSERT_EQ(fresh.GetInfoByCritia("1", groups), 0);
  EXPECT_EQ(describe(groups), "1 /oxil/sac/services/new/: svctype=t\n");
}

// A condition on the entries alone is read entries first; the groups and
// their entries must still come in id order, even when a group's entries
// were added after other groups' (so that the entry ids interleave).
TEST_F(SettingDBInterApiTest, EntryConditionsDeliverTheSameOrderAsGroupConditions) {
  // In insertion order the matching entries now belong to groups 2, 2, 1, 3, 1. Delivered in that
  // order, group 1 would come after group 2 and be split in two.
  store_.exec(
      "INSERT INTO tbl_setting_para(group_id, name, value) VALUES (1, 'agentid', '9');"
      "INSERT INTO tbl_setting_para(group_id, name, value) VALUES (3, 'agenthandle', '8');"
      "INSERT INTO tbl_setting_para(group_id, name, value) VALUES (1, 'agenthandle', '7');");
  const std::string expected =
      "1 /oxil/sac/services/b/: agentid=9 agenthandle=7\n"
      "2 /oxil/agents/a/: agenthandle=2 agentid=1\n"
      "3 /oxil/sac/services/A/: agenthandle=8\n";
  const char* equivalent[] = {
      " tbl_setting_para.name in ('agentid','agenthandle') ",
      // Reads a group column too, so the groups are read first.
      "tbl_setting_para.name in ('agentid','agenthandle') and tbl_setting_group.id > 0",
  };
  for (const char* criteria : equivalent) {
    SettingDBInterApi db(1);
    ASSERT_EQ(db.initialize(), kSettingDbOk);
    std::list<SimGroup> groups;
    ASSERT_EQ(db.GetInfoByCritia(criteria, groups), 0) << criteria;
    EXPECT_EQ(describe(groups), expected) << criteria;
  }
}

// The SQLite stand-in answers LIKE itself, quickly for the listing's plain
// patterns; every pattern must still select exactly the groups that SQLite's
// own case-sensitive LIKE selects, whatever octets the paths hold.
TEST(SqliteLikeTest, SelectsWhatSqlitesOwnLikeSelects) {
  const std::string paths[] = {
      "/oxil/node1/sac/alarm/",
      "/oxil/sac/services/alarm/",
      "/oxil/sac/services/locale",
      "/oxil/sac/sac/x/",
      "/a_b/",
      "/aXb/",
      "/a%b/",
      "/x[y/",
      "/x*y?/",
      "/xAy?/",
      "/x*yA/",
      "abab",
      "aba",
      "/\xC3\xA9/",
      "/\xC3/",
      "/\x80/",
      "/\xC3\xA9\xC3\xA9/",
      "/\xC0\x80/",
      "/ab/ba/",
      "",
      "/",
      "a",
      "A",
  };
  FixtureTree tree;
  // One entry per group, because the condition is applied to groups joined with entries and a
  // group without any would not be returned.
  for (const std::string& path : paths) tree.push_back({path, {{"n", "v"}}});
  SettingsFixture store(tree, testsupport::StoreKind::kSqlite);
  store.activate();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.location().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* builtin = nullptr;
  // NOT INDEXED: SQLite's matcher itself, not its index range for a LIKE
  // prefix, which compares octets where the matcher compares characters.
  ASSERT_EQ(sqlite3_prepare_v2(
                raw, "SELECT id FROM tbl_setting_group NOT INDEXED WHERE name LIKE ?1 ORDER BY id",
                -1, &builtin, nullptr),
            SQLITE_OK);
  const std::string patterns[] = {
      "%",
      "",
      "_",
      "%_",
      "_%",
      "__",
      "a%",
      "A%",
      "%a",
      "a%b%",
      "%ab%ba%",
      "a%a%a",
      "%%a%",
      "%_%_%",
      "___%",
      "%/",
      "/%/",
      "/%a%a/",
      "/x[y/",
      "%[%",
      "%*%",
      "%?%",
      "%?/",
      "/a_b/",
      "/a%b/",
      "/a\%b/",
      "%\xC3%",
      "%\x80%",
      "%\xC3\xA9%",
      "_\xC3\xA9_",
      "/_/",
      "/__/",
      "/_\xC3\xA9/",
      "%\xC0%",
      "/\xC0\x80/",
      "/_/%",
      // '_' sends these to SQLite's own matcher, with '*', '?' and '['
      // taken literally.
      "%*_?/",
      "/x[_/",
      "/x_y?/",
      "/x*_?/",
      "/x?_*/",
      "%[_",
      "/oxil/%/sac/%/",
      "/oxil/sac/services/%",
      "/oxil/%/sac/%",
      "%sac%sac%",
  };
  for (const std::string& pattern : patterns) {
    std::string want;
    sqlite3_reset(builtin);
    // Binding with an explicit length passes the pattern's bytes as they are, and the empty
    // pattern as an empty text rather than NULL, which would match nothing.
    sqlite3_bind_text(builtin, 1, pattern.data(), static_cast<int>(pattern.size()),
                      SQLITE_TRANSIENT);
    while (sqlite3_step(builtin) == SQLITE_ROW) {
      want += std::to_string(sqlite3_column_int64(builtin, 0)) + " ";
    }
    std::string quoted;
    // Doubles each quote so the pattern stays within its SQL literal: a'b becomes a''b.
    for (const char c : pattern) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    SettingDBInterApi db(1);
    ASSERT_EQ(db.initialize(), kSettingDbOk);
    std::list<SimGroup> groups;
    ASSERT_EQ(db.GetInfoByCritia("tbl_setting_group.name like '" + quoted + "'", groups), 0)
        << pattern;
    std::string got;
    for (const SimGroup& g : groups) got += g.groupId + " ";
    // Both sides are ids in ascending order, each followed by a space, such as "1 4 ", so missing,
    // extra and misordered groups all fail.
    EXPECT_EQ(got, want) << "pattern '" << pattern << "'";
  }
  sqlite3_finalize(builtin);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace oxilsettingsdb
