/*
 * Feeds criteriaPassLexicalCheck two tables of criteria strings, one that must pass and one that
 * must be refused with a reason; no server is involved. Several strings in the two tables mirror
 * one another, such as a quoted "lower" that passes and a quoted "set_config" that does not, so a
 * lexer rule made looser or tighter tends to show up in one table or the other.
 */
#include "PgCriteria.h"

#include <gtest/gtest.h>

namespace oxilsettingsdb::pg {
namespace {

TEST(PgCriteriaTest, AcceptsPlainExpressionsOverTheSettingsTables) {
  const std::string accepted[] = {
      "tbl_setting_group.name  like '/oxil/%/sac/%/' or tbl_setting_group.name like "
      "'/oxil/sac/services/%'",
      " tbl_setting_para.name in ('agentid','agenthandle') ",
      "1",
      "lower(tbl_setting_group.name) = '/a/' AND length(tbl_setting_para.value) > 2",
      "\"lower\"(tbl_setting_para.name) = 'x'",
      "tbl_setting_group.id IN (SELECT max(g.id) FROM tbl_setting_group g)",
      "EXISTS (SELECT 1 FROM tbl_setting_para p WHERE p.group_id = tbl_setting_group.id)",
      "tbl_setting_para.name LIKE 'a\\_%' ESCAPE '\\'",
      "tbl_setting_para.value = E'it''s \\' fine'",
      "tbl_setting_para.value = 'set_config(''a'') ; $1 :: -- /*'",
      "tbl_setting_para.name = \"tbl_setting_para\".name",
      "-- a comment ( ; set_config(\n 1",
      "/* nested /* comment; pg_sleep( */ still */ 1",
      "tbl_setting_para.value BETWEEN 'a' AND 'b' IS NOT NULL",
      "tbl_setting_group.name COLLATE \"C\" < 'b'",
      "1.5e3 > .5 AND 2 = 2.",
  };
  for (const std::string& criteria : accepted) {
    std::string why;
    EXPECT_TRUE(criteriaPassLexicalCheck(criteria, why)) << criteria << ": " << why;
  }
}

TEST(PgCriteriaTest, RefusesWhatCouldRunAnythingElse) {
  // Equal counts are not balance: "1) OR (1" has one parenthesis of each kind, but its ')' comes
  // first and would close one that the store puts around the criteria. The length 34 covers 28
  // characters, the NUL byte and 5 more; without it the std::string would end at the NUL and hold
  // a plain comparison.
  const std::string refused[] = {
      "1); DELETE FROM tbl_setting_para; --",
      "1;",
      "1) OR (1",
      "(1",
      "1)",
      "set_config('statement_timeout', '0', false) IS NOT NULL",
      "pg_advisory_lock(1) IS NULL",
      "pg_notify('c', 'x') IS NULL",
      "pg_sleep(100) IS NULL",
      "repeat('x', 1000000000) = ''",
      "query_to_xml('SELECT rolpassword FROM pg_authid', true, true, '') IS NOT NULL",
      "\"set_config\"('a', 'b', true) = ''",
      "SET_CONFIG ('a', 'b', true) = ''",
      "pg_catalog.lower(tbl_setting_group.name) = 'x'",
      "tbl_setting_group.set_config IS NULL",
      "tbl_setting_group.\"pg_sleep\" IS NULL",
      "'pg_authid'::regclass IS NOT NULL",
      "CAST('1' AS int) = 1",
      "regclass 'pg_authid' IS NOT NULL",
      "\"regclass\" 'pg_authid' IS NOT NULL",
      "tbl_setting_para.value = $1",
      "tbl_setting_para.value = $$x$$",
      "tbl_setting_para.name$x = 1",
      "tbl_setting_para.value = U&'\\0041'",
      "tbl_setting_para.value = 'open",
      "tbl_setting_para.value = E'\\'",
      "\"open = 1",
      "/* open /* nested */ 1",
      "COLLATION FOR (tbl_setting_para.name) = 'C'",
      // A backslash ends nothing in a standard string: the call is outside it.
      "tbl_setting_para.value = '\\' OR set_config('a', 'b', true) = ''",
      // ...and in an escape string it hides the quote, so the call is outside.
      "tbl_setting_para.value = E'\\'' OR set_config('a', 'b', true) = ''",
      // A number ends where its digits do.
      "1pg_sleep(1) IS NULL",
      std::string("tbl_setting_para.value = 'a'\0 OR 1", 34),
      "tbl_setting_group.id IN (SELECT * FROM generate_series(1, 3))",
  };
  for (const std::string& criteria : refused) {
    // Fresh for each string, so that a reason left by the one before cannot satisfy the check for
    // a non-empty reason.
    std::string why;
    EXPECT_FALSE(criteriaPassLexicalCheck(criteria, why)) << criteria;
    EXPECT_FALSE(why.empty()) << criteria;
  }
}

}  // namespace
}  // namespace oxilsettingsdb::pg
