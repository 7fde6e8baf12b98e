/*
 * Writes settings through SettingsWriter, opened by openSettingsWriter() or the fixture's
 * openWriter(), and checks what ends up in the file. A write is judged by its code and
 * lastError(), then by readBack(), which opens a separate SettingsStore while the writer is still
 * open, so it sees what was committed and not just what the writer's own connection sees. Expected
 * and found groups are compared as text, so the order of groups and entries counts as much as
 * their values. Tests of failed writes also check that the old contents are still there.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "GroupText.h"
#include "SettingsFixture.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using testsupport::openWriter;
using testsupport::SettingsFixture;
using testsupport::TempDir;

// Ids are left out, so a comparison holds whatever ids the store gave its groups.
std::string describe(const std::list<SimGroup>& groups) {
  return testsupport::describeGroups(groups, /*withIds=*/false);
}

// EXPECT is used because gtest's ASSERT macros need a function that returns void. After a failed
// open the store is null, selectAll() is skipped and the result is the text of an empty list, so a
// caller that expects groups fails as well.
std::string readBack(const std::string& file) {
  std::unique_ptr<SettingsStore> store;
  EXPECT_EQ(openSettingsStore(file, store), kSettingDbOk) << file;
  std::list<SimGroup> groups;
  if (store) {
    EXPECT_EQ(store->selectAll(groups), kSettingDbOk);
  }
  return describe(groups);
}

TEST(SqliteWriterTest, CreatesSchemaInNewFileAndKeepsDataOnSecondRun) {
  TempDir dir;
  const std::string file = dir.path() + "/new.db";
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(file, true, writer, error), kSettingDbOk) << error;
  ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
  // The entry goes in between the two createSchema() calls: a second call that dropped and remade
  // the tables would lose it.
  ASSERT_EQ(writer->setEntry("/g/", "n", "v"), kSettingDbOk) << writer->lastError();
  ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
  EXPECT_EQ(readBack(file), "/g/: n=v\n");
}

TEST(SqliteWriterTest, OpenWithoutCreateRefusesMissingAndForeignFiles) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.db";
  const std::string text = dir.path() + "/text.db";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is opened as a store.
  std::ofstream(text) << "not a database at all, just some text that is long enough\n";
  const std::string empty = dir.path() + "/empty.db";
  {
    // Opening with create but without createSchema() leaves a file that has no settings tables, so
    // it is told apart from a missing one: kSettingDbNotSettingsDb, not kSettingDbCannotOpen.
    std::unique_ptr<SettingsWriter> writer;
    std::string error;
    ASSERT_EQ(openSettingsWriter(empty, true, writer, error), kSettingDbOk);
  }
  const std::string fifo = dir.path() + "/fifo.db";
  // A FIFO exists under its path but is no regular file, so it must fail like the directory below,
  // as something that cannot be opened, not as a file with foreign contents.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  SettingsFixture triggered({}, testsupport::StoreKind::kSqlite);
  // The trigger only selects a constant. Its mere presence makes the fixture's store count as
  // foreign.
  triggered.exec("CREATE TRIGGER t BEFORE INSERT ON tbl_setting_para BEGIN SELECT 1; END");
  const struct {
    std::string file;
    int code;
  } cases[] = {{missing, kSettingDbCannotOpen},    {text, kSettingDbNotSettingsDb},
               {empty, kSettingDbNotSettingsDb},   {fifo, kSettingDbCannotOpen},
               {dir.path(), kSettingDbCannotOpen}, {triggered.location(), kSettingDbNotSettingsDb}};
  for (const auto& c : cases) {
    std::unique_ptr<SettingsWriter> writer;
    std::string error;
    EXPECT_EQ(openSettingsWriter(c.file, false, writer, error), c.code) << c.file;
    EXPECT_FALSE(writer) << c.file;
    EXPECT_FALSE(error.empty()) << c.file;
  }
  EXPECT_FALSE(std::ifstream(missing).good()) << "opening without create made the file";
}

// The separator goes in only once the text is not empty: "a" and "b" give "a, b", while an empty
// name at the front leaves no trace.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

TEST(SqliteWriterTest, ForeignTablesAreTheTablesAndViewsThatAreNotTheStoresOwn) {
  const struct {
    const char* extra;
    const char* expected;
  } cases[] = {
      {"", ""},
      // Indexes, triggers and SQLite's own tables (sqlite_sequence) are not
      // listed; tables and views are, in name order.
      {"CREATE TABLE zeta(x); CREATE VIEW alpha AS SELECT 1; CREATE INDEX zeta_x ON zeta(x); "
       "CREATE TABLE counted(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO counted "
       "DEFAULT VALUES; CREATE TRIGGER zeta_t AFTER INSERT ON zeta BEGIN SELECT 1; END",
       "alpha, counted, zeta"},
      {"CREATE TABLE \"tbl_setting_group \"(x); CREATE TABLE tbl_setting_paras(x)",
       "tbl_setting_group , tbl_setting_paras"},
  };
  // The last case has near misses of the store's own names, one with a trailing blank and one with
  // an extra "s", so own tables must be matched by their exact names.
  for (const auto& c : cases) {
    SettingsFixture store({{"/a/", {{"k", "1"}}}}, testsupport::StoreKind::kSqlite);
    if (*c.extra != '\0') store.exec(c.extra);
    const std::unique_ptr<SettingsWriter> writer = openWriter(store.location());
    ASSERT_TRUE(writer) << c.extra;
    // The list starts out filled to show that foreignTables() replaces its contents; the first
    // case expects nothing at all, so appending would fail there.
    std::vector<std::string> names = {"left over"};
    EXPECT_EQ(writer->foreignTables(names), kSettingDbOk) << c.extra << ": " << writer->lastError();
    EXPECT_EQ(joined(names), c.expected) << c.extra;
  }
}

TEST(SqliteWriterTest, ForeignTablesOfAFileThatIsNoDatabaseFailWithSqlitesReason) {
  TempDir dir;
  const std::string file = dir.path() + "/text.db";
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(file, true, writer, error), kSettingDbOk) << error;
  // The text is written only after the open. SQLite reads a file's header when a statement first
  // needs it, so the open succeeds and the fault comes up in foreignTables().
  std::ofstream(file) << "not a database at all, just some text that is long enough\n";
  std::vector<std::string> names;
  EXPECT_EQ(writer->foreignTables(names), kSettingDbNotSettingsDb);
  EXPECT_EQ(writer->lastError(), "file is not a database");
  EXPECT_TRUE(names.empty());
  // A new, still empty file holds nothing at all.
  const std::string fresh = dir.path() + "/fresh.db";
  ASSERT_EQ(openSettingsWriter(fresh, true, writer, error), kSettingDbOk) << error;
  EXPECT_EQ(writer->foreignTables(names), kSettingDbOk) << writer->lastError();
  EXPECT_TRUE(names.empty()) << joined(names);
}

TEST(SqliteWriterTest, ReplaceGroupsWritesBytesAndOrderExactly) {
  SettingsFixture store({});
  auto writer = openWriter(store.location());
  ASSERT_TRUE(writer);
  // The length is given because the text has a NUL, at which a plain C string would end after "a".
  // The six bytes also include 0xff, which is not valid UTF-8, and '=' and a newline.
  const std::string odd("a\0b\xff=\n", 6);
  const std::list<SimGroup> groups = {
      {"", "/oxil/sac/services/b/", {{"svctype", "t"}, {"svctype", "u"}, {"moduleid", ""}}},
      {"", "/empty/", {}},
      {"", "/x]y/", {{odd, odd}, {" ", "  lead and trail  "}}},
  };
  ASSERT_EQ(writer->replaceGroups(groups), kSettingDbOk) << writer->lastError();
  EXPECT_EQ(readBack(store.location()), describe(groups));
}

TEST(SqliteWriterTest, ReplacingAGroupKeepsItsPlaceAndLeavesOthersAlone) {
  SettingsFixture store({{"/a/", {{"k", "1"}, {"k", "2"}}}, {"/b/", {{"k", "3"}}}});
  auto writer = openWriter(store.location());
  ASSERT_TRUE(writer);
  // The new "/c/" is passed before "/a/" yet lands last, since "/a/" keeps its old first place.
  // Both old "k" entries of "/a/" go: its entries are replaced, not merged.
  ASSERT_EQ(writer->replaceGroups({{"", "/c/", {{"k", "5"}}}, {"", "/a/", {{"j", "4"}}}}),
            kSettingDbOk)
      << writer->lastError();
  EXPECT_EQ(readBack(store.location()), "/a/: j=4\n/b/: k=3\n/c/: k=5\n");
}

TEST(SqliteWriterTest, RefusedOrFailedReplaceChangesNothing) {
  SettingsFixture store({{"/a/", {{"k", "1"}}}});
  // A write that fails halfway, after the first group has been replaced: a
  // unique index that the second "boom" entry violates (a trigger would make
  // the store one that no reader or writer trusts).
  store.exec("CREATE UNIQUE INDEX boom ON tbl_setting_para(name || '') WHERE name = 'boom'");
  auto writer = openWriter(store.location());
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->replaceGroups(
                {{"", "/a/", {{"k", "2"}}}, {"", "/b/", {{"boom", "x"}, {"boom", "y"}}}}),
            kSettingDbQueryFailed);
  // The index is on an expression, and for such an index SQLite's message names the index instead
  // of the column.
  EXPECT_NE(writer->lastError().find("index 'boom'"), std::string::npos) << writer->lastError();
  // Both groups are empty, so the repeated path alone is the reason for the refusal.
  EXPECT_EQ(writer->replaceGroups({{"", "/n/", {}}, {"", "/n/", {}}}), kSettingDbRefused);
  EXPECT_NE(writer->lastError().find("/n/"), std::string::npos) << writer->lastError();
  EXPECT_EQ(readBack(store.location()), "/a/: k=1\n");
  // The connection stays usable after a failure.
  EXPECT_EQ(writer->setEntry("/a/", "k", "3"), kSettingDbOk) << writer->lastError();
  EXPECT_EQ(writer->lastError(), "");
}

// A text past the store's limit (64 MiB) is refused with a reason that
// names the limit, and nothing of the write stays, not even the group
// before it; unchecked, the bind left NULL and the write failed on a
// constraint that named nothing.
TEST(SqliteWriterTest, ATextPastTheLimitIsRefusedNamingItAndChangesNothing) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  SettingsFixture store({{"/a/", {{"k", "1"}}}}, testsupport::StoreKind::kSqlite);
  auto writer = openWriter(store.location());
  ASSERT_TRUE(writer);
  const std::string over(kLimit + 1, 'x');
  // Within the limit itself, but not with the rest of its entry's row.
  const std::string atLimit(kLimit, 'x');
  // A valid "/first/" group goes ahead of the one under test, so a write that was not rolled back
  // would show in readBack().
  const auto replace = [&](std::string path, std::string name, const std::string& value) {
    return writer->replaceGroups({{"", "/first/", {{"k", "v"}}}, {"", path, {{name, value}}}});
  };
  const struct {
    const char* what;
    // The lambdas hold references and run only in the loop below, so the strings and the writer
    // must outlive this table.
    std::function<int()> write;
  } cases[] = {
      {"import: a value past the limit", [&] { return replace("/b/", "k", over); }},
      {"import: a name past the limit", [&] { return replace("/b/", over, "v"); }},
      {"import: a path past the limit", [&] { return replace(over, "k", "v"); }},
      {"import: a value at the limit", [&] { return replace("/b/", "k", atLimit); }},
      {"set: a value past the limit", [&] { return writer->setEntry("/a/", "k", over); }},
      {"set: a name past the limit", [&] { return writer->setEntry("/a/", over, "v"); }},
      {"set: a path past the limit", [&] { return writer->setEntry(over, "k", "v"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.write(), kSettingDbTooLarge) << c.what;
    EXPECT_NE(writer->lastError().find("limit of 64 MiB, 67108864 bytes"), std::string::npos)
        << c.what << ": " << writer->lastError();
    EXPECT_EQ(readBack(store.location()), "/a/: k=1\n") << c.what;
  }
  EXPECT_EQ(writer->setEntry("/a/", "k", "2"), kSettingDbOk) << writer->lastError();
}

TEST(SqliteWriterTest, SetEntryReplacesTheLastOfItsNameOrAppends) {
  SettingsFixture store({{"/a/", {{"k", "1"}, {"j", "x"}, {"k", "2"}}}});
  auto writer = openWriter(store.location());
  ASSERT_TRUE(writer);
  // The steps build on each other, hence the ASSERT in the loop. The first changes only the later
  // "k" and leaves k=1; "K" is a different name and is appended; an unknown path makes a new group
  // at the end, and its empty value is kept.
  const struct {
    std::string path, name, value, expected;
  } steps[] = {
      {"/a/", "k", "9", "/a/: k=1 j=x k=9\n"},
      {"/a/", "K", "case", "/a/: k=1 j=x k=9 K=case\n"},
      {"/new/", "n", "", "/a/: k=1 j=x k=9 K=case\n/new/: n=\n"},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(writer->setEntry(s.path, s.name, s.value), kSettingDbOk) << writer->lastError();
    EXPECT_EQ(readBack(store.location()), s.expected) << s.path << " " << s.name;
  }
}

TEST(SqliteWriterTest, WriteWhileAnotherProgramHoldsTheLockFailsAndSaysSo) {
  SettingsFixture store({{"/a/", {{"k", "1"}}}});
  auto writer = openWriter(store.location());
  ASSERT_TRUE(writer);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store.location().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without any change to the file. SQLite locks
  // between connections, so a second one in this process stands in for another program.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(writer->setEntry("/a/", "k", "2"), kSettingDbQueryFailed);
  EXPECT_NE(writer->lastError().find("another program"), std::string::npos) << writer->lastError();
  // The lock is released before readBack(), so the check shows that the refused write did not go
  // through later either.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(readBack(store.location()), "/a/: k=1\n");
}

}  // namespace
}  // namespace oxilsettingsdb
