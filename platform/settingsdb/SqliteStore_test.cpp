// The SQLite store's own promises: what it opens and refuses, what each
// refusal is called, the lock-free change checks in both journal modes, the
// file identity, the bounded lock wait and the read bound. Built from the
// backend's sources, so that the bound can be lowered here.
#include "SqliteStore.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "IgnoredRows.h"
#include "SettingsFixture.h"
#include "SqliteChangeCheck.h"
#include "SqliteConnection.h"
#include "SqliteTestSql.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsWriter.h"

namespace oxilsettingsdb {
namespace {

using testsupport::FixtureGroup;
using testsupport::FixtureTree;
using testsupport::SettingsFixture;
using testsupport::StoreKind;
using testsupport::TempDir;

// kTree[0].entries[0] is the entry k of /g/: a test that needs a second store with other content
// copies the tree and overwrites that one value. /h/ has no entries, so a full read must still
// return two groups.
const FixtureTree kTree = {{"/g/", {{"k", "0"}, {"other", "x"}}}, {"/h/", {}}};

using sqlitetest::runShell;
using sqlitetest::runSql;

// The writer is destroyed when this returns, so successive calls write through separate writers.
// An ASSERT that fails in here leaves only this helper: the calling test goes on, and its own
// checks on the value then fail.
void writeWithProjectWriter(const std::string& file, const std::string& value) {
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(file, false, writer, error), kSettingDbOk) << error;
  ASSERT_EQ(writer->setEntry("/g/", "k", value), kSettingDbOk) << writer->lastError();
}

// A function that returns a value cannot use ASSERT, so a failed open is recorded and an empty
// pointer comes back. Callers test the pointer before they use it.
std::unique_ptr<SettingsStore> openStore(const std::string& location) {
  std::unique_ptr<SettingsStore> store;
  std::string error;
  EXPECT_EQ(openSqliteStore(location, store, error), kSettingDbOk) << location << ": " << error;
  return store;
}

std::string valueOfK(SettingsStore& store) {
  std::list<SimGroup> groups;
  if (store.selectGroup("/g/", groups) != kSettingDbOk || groups.empty()) return "<failed>";
  std::string value = "<none>";
  for (const SimPara& p : groups.front().params) {
    if (p.name == "k") value = p.value;
  }
  return value;
}

// Compares with the last markState() and does not mark anew, so after a commit it goes on
// answering true until markAndRead() runs. A check that fails is recorded as a test failure here,
// whatever is returned.
bool changed(SettingsStore& store) {
  bool result = false;
  EXPECT_EQ(store.changedSinceMark(result), kSettingDbOk);
  return result;
}

// What the cache does before each full read.
void markAndRead(SettingsStore& store) {
  // The mark comes before the read. A commit that falls between the two is then reported by the
  // next check, at the cost of one needless reload. Marked after the read, the same commit would
  // be missed by the read and hidden from the check too.
  ASSERT_EQ(store.markState(), kSettingDbOk);
  std::list<SimGroup> groups;
  ASSERT_EQ(store.beginRead(), kSettingDbOk);
  ASSERT_EQ(store.selectAll(groups), kSettingDbOk);
  store.endRead();
}

std::string journalMode(const std::string& file) {
  return testsupport::sqliteValue(file, "PRAGMA journal_mode");
}

struct Mode {
  const char* pragma;
  const char* kind;  // changeCheckKind() after markState()
};
// Which check markState() picks follows from the journal mode: the change counter in the database
// header with a rollback journal, the shared WAL index in WAL mode. The tests compare the second
// string to prove that the cheap check is in use, not the data_version fallback.
const Mode kModes[] = {{"DELETE", "change counter"}, {"WAL", "WAL index"}};

TEST(SqliteStoreTest, EveryCommitIsSeenByTheNextCheckInBothModes) {
  for (const Mode& mode : kModes) {
    SettingsFixture fixture(kTree, StoreKind::kSqlite);
    fixture.exec(std::string("PRAGMA journal_mode = ") + mode.pragma);
    auto store = openStore(fixture.location());
    ASSERT_TRUE(store);
    const struct {
      const char* how;
      const char* checkpoint;  // run by another connection before the commit
    } steps[] = {{"writer", nullptr},   {"shell", nullptr},   {"sql", "PASSIVE"},
                 {"writer", "FULL"},    {"shell", "RESTART"}, {"sql", "TRUNCATE"},
                 {"writer", "PASSIVE"}, {"shell", "TRUNCATE"}};
    int n = 0;
    for (const auto& step : steps) {
      // The values run from "1" to "8" and the fixture starts at "0", so no step writes what an
      // earlier one left, and a stale read cannot pass for the new value.
      const std::string value = std::to_string(++n);
      const std::string where = std::string(mode.pragma) + " step " + value + " " + step.how;
      markAndRead(*store);
      EXPECT_STREQ(store->changeCheckKind(), mode.kind) << where;
      // Nothing was written since the mark, so a true here would be a false alarm. Without this
      // line, a check that always answers true would pass the test.
      EXPECT_FALSE(changed(*store)) << where;
      if (step.checkpoint != nullptr) {
        runSql(fixture.location(), std::string("PRAGMA wal_checkpoint(") + step.checkpoint + ")");
      }
      const std::string update =
          "UPDATE tbl_setting_para SET value = '" + value + "' WHERE name = 'k'";
      if (std::strcmp(step.how, "writer") == 0) {
        writeWithProjectWriter(fixture.location(), value);
      } else if (std::strcmp(step.how, "shell") == 0) {
        runShell(fixture.location(), update);
      } else {
        runSql(fixture.location(), update);
      }
      EXPECT_TRUE(changed(*store)) << where;
      EXPECT_EQ(valueOfK(*store), value) << where;
      // A commit changes the file in place: that is no replacement.
      std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
      // Three intervals are 12 ms, more than the 4 ms between looks plus one step of about 4 ms of
      // the coarse clock. The call therefore looks at the path afresh instead of repeating its
      // last answer.
      EXPECT_FALSE(store->locationReplaced()) << where;
    }
    EXPECT_EQ(journalMode(fixture.location()), std::string(mode.pragma) == "WAL" ? "wal" : "delete")
        << "a reader changed the store's mode";
  }
}

// The kind of check is chosen at markState() and kept until the next one. The switch to WAL must
// thus be caught by a mark taken as a change counter, which works because SQLite records the mode
// in the database header. Only the second markAndRead() moves the store to the WAL index.
TEST(SqliteStoreTest, ASwitchOfJournalModeIsSeen) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  auto store = openStore(fixture.location());
  ASSERT_TRUE(store);
  markAndRead(*store);
  EXPECT_STREQ(store->changeCheckKind(), "change counter");
  runSql(fixture.location(), "PRAGMA journal_mode = WAL");
  EXPECT_TRUE(changed(*store));
  markAndRead(*store);
  EXPECT_STREQ(store->changeCheckKind(), "WAL index");
  EXPECT_FALSE(changed(*store));
  runSql(fixture.location(), "UPDATE tbl_setting_para SET value = 'w' WHERE name = 'k'");
  EXPECT_TRUE(changed(*store));
  EXPECT_EQ(valueOfK(*store), "w");
}

// A VFS over the default one whose files can stop answering xShmMap. SQLite
// maps the WAL index once per connection and keeps the pointer, so hiding it
// after the open leaves SQLite's own reads alone and takes the lock-free
// check's mapping away.
namespace hidden_shm {

// Read by xShmMap at each call, so a test can hide and restore the mapping of a connection that is
// already open.
std::atomic<bool> g_hide{false};
// Null until the first AsDefault, which fills this and the two tables below once. They are static
// because a connection keeps pointers to them after the guard has ended.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// SQLite allocates szOsFile bytes per file and sees only `base`, whose pMethods leads to the
// wrappers. The default VFS's own file object lies directly behind this struct, and real() steps
// over `base` to reach it.
struct File {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }
// Needs a file whose inner open has set its methods. xOpen ensures that by giving SQLite the
// wrappers only in that case.
const sqlite3_io_methods& m(sqlite3_file* f) { return *real(f)->pMethods; }

// The wrappers pass on real(f) and not f: the default VFS casts the handle to its own larger
// struct, and would take the bytes of File for its fields if given the outer handle.
int xClose(sqlite3_file* f) { return m(f).xClose(real(f)); }
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return m(f).xRead(real(f), b, n, o); }
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return m(f).xWrite(real(f), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 n) { return m(f).xTruncate(real(f), n); }
int xSync(sqlite3_file* f, int flags) { return m(f).xSync(real(f), flags); }
int xFileSize(sqlite3_file* f, sqlite3_int64* n) { return m(f).xFileSize(real(f), n); }
int xLock(sqlite3_file* f, int l) { return m(f).xLock(real(f), l); }
int xUnlock(sqlite3_file* f, int l) { return m(f).xUnlock(real(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* o) { return m(f).xCheckReservedLock(real(f), o); }
int xFileControl(sqlite3_file* f, int op, void* a) { return m(f).xFileControl(real(f), op, a); }
int xSectorSize(sqlite3_file* f) { return m(f).xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return m(f).xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  // A null mapping with SQLITE_OK is an answer the VFS interface allows: it stands for a region
  // that does not exist yet. The caller sees "no mapping" and no I/O error, which is the case the
  // lock-free check has to cope with.
  if (g_hide) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return m(f).xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return m(f).xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { m(f).xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return m(f).xShmUnmap(real(f), del); }

// The inner open gets g_real as its VFS and the inner part of the allocation as its file. The
// memset covers both parts, so the inner pMethods is null unless the real open sets it.
int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  std::memset(f, 0, static_cast<std::size_t>(g_vfs.szOsFile));
  const int rc = g_real->xOpen(g_real, name, real(f), flags, outFlags);
  // SQLite calls xClose whenever pMethods is set, even if the open failed. Following the inner
  // handle keeps both cases right: methods left set are closed through the wrapper, and with none
  // set SQLite makes no call that would go through a null table.
  f->pMethods = real(f)->pMethods != nullptr ? &g_methods : nullptr;
  return rc;
}

// Makes this VFS the default until the guard ends, for the opens in between.
class AsDefault {
 public:
  AsDefault() {
    // Built once, from whatever VFS is the default at the first use. On a later use the wrapper
    // must not be looked up as the default and end up wrapping itself.
    if (g_real == nullptr) {
      g_real = sqlite3_vfs_find(nullptr);
      // Starting from a copy keeps the entries that are not about an open file, such as deleting
      // and path lookup, exactly those of the default VFS. Only the name, the list link, the file
      // size and xOpen are then replaced.
      g_vfs = *g_real;
      g_vfs.zName = "yolconfig-hidden-shm";
      g_vfs.pNext = nullptr;
      // Room for File and, right behind it, the default VFS's file object. With the copied size
      // alone, the inner object would run past the end of SQLite's allocation.
      g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
      g_vfs.xOpen = xOpen;
      // Version 2 of the methods is the first with the shared-memory calls that WAL mode needs.
      // The two null entries at the end belong to version 3, memory-mapped reads, which SQLite
      // does not call on a version 2 table.
      g_methods = sqlite3_io_methods{2,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     nullptr,
                                     nullptr};
    }
    // The 1 makes it the default, so openSqliteStore() picks it up without being told of a VFS.
    sqlite3_vfs_register(&g_vfs, 1);
  }
  ~AsDefault() {
    // The default VFS is made the default again before the wrapper leaves the list. Unregistering
    // only removes the wrapper from that list: a connection opened under it keeps using g_vfs and
    // g_methods, so the store may outlive the guard.
    sqlite3_vfs_register(g_real, 1);
    sqlite3_vfs_unregister(&g_vfs);
  }
};

}  // namespace hidden_shm

TEST(SqliteStoreTest, WithoutTheWalIndexMappingTheExactCheckStillSeesEveryCommit) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  fixture.exec("PRAGMA journal_mode = WAL");
  std::unique_ptr<SettingsStore> store;
  {
    const hidden_shm::AsDefault vfs;
    store = openStore(fixture.location());
  }
  ASSERT_TRUE(store);
  hidden_shm::g_hide = true;
  markAndRead(*store);
  EXPECT_STREQ(store->changeCheckKind(), "data_version");
  EXPECT_FALSE(changed(*store));
  runSql(fixture.location(), "UPDATE tbl_setting_para SET value = 'seen' WHERE name = 'k'");
  EXPECT_TRUE(changed(*store));
  EXPECT_EQ(valueOfK(*store), "seen");
  markAndRead(*store);
  // The new mark must take up the token as it is after the commit. If it kept the older one, the
  // store would report the same change for ever.
  EXPECT_FALSE(changed(*store));
  hidden_shm::g_hide = false;
  // With the mapping back, the next mark uses it again.
  markAndRead(*store);
  EXPECT_STREQ(store->changeCheckKind(), "WAL index");
  store.reset();
}

// Builds a WAL-index header as SQLite's writers store it.
std::array<std::uint32_t, 34> walIndexHeader() {
  // 34 words are the 136 bytes of the whole header: words 0 to 11 are the first copy, 12 to 23 the
  // second, and the rest, the checkpoint's data, stays zero here.
  std::array<std::uint32_t, 34> words{};
  words[0] = 3007000;
  words[2] = 7;  // iChange
  // isInit is a single byte at offset 12, the first byte of word 3. Setting it through a byte
  // pointer puts it there whatever the machine's byte order.
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  bytes[12] = 1;      // isInit
  words[4] = 3;       // mxFrame
  words[8] = 0x1234;  // salts
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  // SQLite's WAL checksum over the first ten words, taken in pairs, with unsigned wrap-around. On
  // a little-endian machine the first pair (3007000, 0) gives s1 = s2 = 3007000; the next pair (7,
  // 1) gives s1 = 3007000 + 7 + 3007000 = 6014007 and s2 = 3007000 + 1 + 6014007 = 9021008. The
  // fields must all be set before this.
  for (int i = 0; i < 10; i += 2) {
    s1 += words[i] + s2;
    s2 += words[i + 1] + s1;
  }
  words[10] = s1;
  words[11] = s2;
  // Copied last, so that the second copy includes the checksum. A reader that finds the two copies
  // different has met a writer halfway and cannot rely on either.
  for (int i = 0; i < 12; ++i) words[12 + i] = words[i];
  return words;
}

// Starts from a valid header and spoils one word per case. The first case, with word -1, changes
// nothing and must be accepted; without it, a reader that refuses every header would pass.
TEST(SqliteStoreTest, AnyDoubtAboutTheWalIndexHeaderMeansAskAgain) {
  const struct {
    const char* what;
    int word;
    std::uint32_t value;
    bool trusted;
  } cases[] = {{"whole", -1, 0, true},
               {"second copy differs", 14, 8, false},
               {"not initialised", 3, 0, false},
               {"other version", 0, 3007001, false},
               {"bad checksum", 10, 1, false}};
  for (const auto& c : cases) {
    auto words = walIndexHeader();
    if (c.word >= 0) {
      words[c.word] = c.value;
      // A word of the first copy is changed in the second as well (word 10 also in word 22), so
      // the comparison of the copies cannot be what refuses it. Word 14 is already in the second
      // copy, the twin of word 2: it becomes 8 against 7 and only there.
      if (c.word < 12 && std::strcmp(c.what, "second copy differs") != 0) {
        words[12 + c.word] = c.value;  // both copies alike: only the content is wrong
      }
    }
    WalIndexState state;
    EXPECT_EQ(readWalIndexState(words.data(), state), c.trusted) << c.what;
  }
  WalIndexState state;
  // A missing mapping arrives here as a null pointer. It has to count as doubt, so that the caller
  // falls back on the exact check, and not as a header that could be compared.
  EXPECT_FALSE(readWalIndexState(nullptr, state));
  EXPECT_EQ(sqliteWalIndex(nullptr), nullptr);
}

// The three kinds differ in what the stat shows: a rename puts another inode at the path, a delete
// leaves nothing to stat, and the copy keeps the inode and rewrites its content. As the change
// counters are alike, SQLite's header gives no sign of the copy, and only the file identity does.
TEST(SqliteStoreTest, AFileRenamedOverDeletedOrCopiedOverIsAReplacement) {
  const char* const kinds[] = {"rename", "delete", "cp"};
  for (const char* kind : kinds) {
    SettingsFixture live(kTree, StoreKind::kSqlite);
    // The same writes with another value: the same change counter.
    FixtureTree other = kTree;
    other[0].entries[0].second = "restored";
    SettingsFixture backup(other, StoreKind::kSqlite);
    auto store = openStore(live.location());
    ASSERT_TRUE(store);
    markAndRead(*store);
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    ASSERT_FALSE(store->locationReplaced()) << kind;
    if (std::strcmp(kind, "rename") == 0) {
      std::filesystem::rename(backup.location(), live.location());
    } else if (std::strcmp(kind, "delete") == 0) {
      std::filesystem::remove(live.location());
    } else {
      std::filesystem::copy_file(backup.location(), live.location(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    EXPECT_TRUE(store->locationReplaced()) << kind;
    // The second call comes at once, without a wait. A replacement is final for this connection,
    // so the answer must not turn back to false between two looks at the path.
    EXPECT_TRUE(store->locationReplaced()) << kind << ": and stays so";
  }
}

// With a rollback journal a long transaction writes the file before it
// commits (its pages spill past the cache), and a killed one leaves the
// file written and its journal: SQLite's own writing, which its next read
// follows or rolls back, never a replacement of the file.
TEST(SqliteStoreTest, SqlitesOwnWritingInPlaceIsNoReplacement) {
  enum End { kCommit, kRollback, kKilled };
  for (const End end : {kCommit, kRollback, kKilled}) {
    const std::string where = end == kCommit     ? "committed"
                              : end == kRollback ? "rolled back"
                                                 : "killed, then recovered";
    SettingsFixture fixture(kTree, StoreKind::kSqlite);
    runSql(fixture.location(), "PRAGMA journal_mode = DELETE");
    auto store = openStore(fixture.location());
    ASSERT_TRUE(store) << where;
    markAndRead(*store);
    // Kept to prove further down that the open transaction did write to the file. If its pages had
    // stayed in the cache, the checks that follow would pass without testing anything.
    const FileIdentity before = FileIdentity::of(fixture.location());
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    ASSERT_FALSE(store->locationReplaced()) << where;
    // About 1.5 MB of rows (3000 of 500 characters) against a cache of five pages: SQLite has to
    // write pages to the database file long before any commit. The text ends without COMMIT, so
    // the transaction stays open.
    const std::string write =
        "PRAGMA cache_size = 5; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 3000) INSERT INTO tbl_setting_para(group_id, name, value) "
        "SELECT 1, 'n' || i, printf('%.500c', 'v') FROM n;";
    sqlite3* writer = nullptr;
    pid_t child = -1;
    if (end == kKilled) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        sqlite3_open(fixture.location().c_str(), &writer);
        sqlite3_exec(writer, write.c_str(), nullptr, nullptr, nullptr);
        // SIGKILL cannot be caught, so no rollback, no close and no exit handler runs: the
        // half-written file and its journal stay as a crash would leave them. It also keeps the
        // child from going on with the parent's tests.
        raise(SIGKILL);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
    } else {
      ASSERT_EQ(sqlite3_open(fixture.location().c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, write.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_NE(FileIdentity::of(fixture.location()), before)
        << where << ": the transaction wrote the file before its end";
    // Several looks, each past the interval: the answer must hold for as long as the transaction
    // lasts, and not just at the first look after the write.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
      EXPECT_FALSE(store->locationReplaced()) << where << ": while it runs";
    }
    if (end == kKilled) {
      // The store is opened read-only and cannot roll back the dead writer's journal. A writer
      // does so when it first uses the file, and then stores its own value.
      writeWithProjectWriter(fixture.location(), "recovered");
    } else {
      ASSERT_EQ(
          sqlite3_exec(writer, end == kCommit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr),
          SQLITE_OK);
      sqlite3_close(writer);
    }
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    EXPECT_FALSE(store->locationReplaced()) << where << ": once it ended";
    // The big transaction only adds rows n1 to n3000 and leaves k alone, so k is "0" after a
    // commit as after a rollback. In the killed case it is what the recovering writer wrote.
    EXPECT_EQ(valueOfK(*store), end == kKilled ? "recovered" : "0") << where;
    // A copy over the file after it is still noticed: a replacement, or
    // followed by the next read where its header moved.
    FixtureTree copied = kTree;
    copied[0].entries[0].second = "copied";
    SettingsFixture other(copied, StoreKind::kSqlite);
    runSql(other.location(), "PRAGMA journal_mode = DELETE");
    std::filesystem::copy_file(other.location(), fixture.location(),
                               std::filesystem::copy_options::overwrite_existing);
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    if (!store->locationReplaced()) {
      EXPECT_EQ(valueOfK(*store), "copied") << where;
    }
  }
}

// A journal that stays between transactions is no writing in progress: a
// copy over the store, with the same change counter, is still a replacement.
TEST(SqliteStoreTest, AJournalKeptBetweenTransactionsHidesNoCopyOverTheStore) {
  // PERSIST leaves the journal file in place with its header zeroed, TRUNCATE leaves it empty. The
  // file thus exists after each commit, and its mere presence must not be taken for SQLite
  // writing.
  for (const char* mode : {"PERSIST", "TRUNCATE"}) {
    SettingsFixture live(kTree, StoreKind::kSqlite);
    FixtureTree other = kTree;
    other[0].entries[0].second = "restored";
    SettingsFixture backup(other, StoreKind::kSqlite);
    // Both files go through the same steps, so their change counters stay equal and the header
    // cannot account for the copy made later. The two still differ in k, "0" against "restored".
    for (const SettingsFixture* f : {&live, &backup}) {
      // The mode is the connection's: the write that keeps the journal on it.
      runSql(f->location(), std::string("PRAGMA journal_mode = ") + mode +
                                "; UPDATE tbl_setting_para SET value = 'same' WHERE id = 2");
    }
    // The test depends on this: with no journal beside the store, the copy would be noticed as in
    // the plain case and nothing new would be shown.
    ASSERT_TRUE(std::filesystem::exists(live.location() + "-journal")) << mode;
    auto store = openStore(live.location());
    ASSERT_TRUE(store) << mode;
    markAndRead(*store);
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    ASSERT_FALSE(store->locationReplaced()) << mode;
    std::filesystem::copy_file(backup.location(), live.location(),
                               std::filesystem::copy_options::overwrite_existing);
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    EXPECT_TRUE(store->locationReplaced()) << mode;
  }
}

TEST(SqliteStoreTest, ACopyOfAnotherSizeOverTheStoreIsFollowedInBothModes) {
  for (const Mode& mode : kModes) {
    SettingsFixture live(kTree, StoreKind::kSqlite);
    FixtureTree bigger = kTree;
    bigger[0].entries[0].second = "copied";
    // 200 more groups make the backup need more pages than the live store. The sizes are compared
    // again before the copy, since the commit and the checkpoint may have changed the live file.
    for (int i = 0; i < 200; ++i)
      bigger.push_back({"/more/" + std::to_string(i) + "/", {{"n", "v"}}});
    SettingsFixture backup(bigger, StoreKind::kSqlite);
    for (const SettingsFixture* f : {&live, &backup}) {
      runSql(f->location(), std::string("PRAGMA journal_mode = ") + mode.pragma);
    }
    auto store = openStore(live.location());
    ASSERT_TRUE(store) << mode.pragma;
    markAndRead(*store);
    ASSERT_EQ(valueOfK(*store), "0") << mode.pragma;
    // What the lookups that follow would see, reopening where told to. The
    // replaced connection goes first: in WAL mode, while any connection
    // keeps the old content's shared WAL index open, a new one reads
    // through it.
    const auto lookup = [&] {
      // Either way out is accepted: the store reports a replacement and is reopened, or it says
      // nothing and its next read must follow the new content. What is tested is what a lookup
      // returns in the end.
      if (store->locationReplaced()) {
        store.reset();
        store = openStore(live.location());
      }
      return store ? valueOfK(*store) : std::string("<no store>");
    };
    // A commit, and a checkpoint in WAL mode, before the copy: both are
    // followed on the same connection.
    writeWithProjectWriter(live.location(), "committed");
    // In WAL mode the commit alone stays in the WAL; the checkpoint moves it into the database
    // file and so changes the file's size or times. That is the change in place which must not
    // pass for a replacement.
    runSql(live.location(), "PRAGMA wal_checkpoint(TRUNCATE)");
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    EXPECT_FALSE(store->locationReplaced()) << mode.pragma << ": a commit taken for a replacement";
    EXPECT_EQ(lookup(), "committed") << mode.pragma;
    ASSERT_NE(std::filesystem::file_size(backup.location()),
              std::filesystem::file_size(live.location()));
    std::filesystem::copy_file(backup.location(), live.location(),
                               std::filesystem::copy_options::overwrite_existing);
    std::this_thread::sleep_for(kSqliteIdentityCheckInterval * 3);
    EXPECT_EQ(lookup(), "copied") << mode.pragma;
    std::list<SimGroup> groups;
    ASSERT_TRUE(store);
    EXPECT_EQ(store->selectAll(groups), kSettingDbOk) << mode.pragma;
    // 202 groups, the two of kTree and the 200 added. Reading them all touches pages beyond the
    // old file's end, which a connection still holding the old size or old cached pages would not
    // return rightly.
    EXPECT_EQ(groups.size(), bigger.size()) << mode.pragma;
  }
}

// In rollback-journal mode an exclusive transaction keeps readers out as well, so the load can do
// nothing but wait and then fail. The time it takes is the patience in force. The same connection
// is used throughout, so setPatience() must act on a store that is already open.
TEST(SqliteStoreTest, ABriefPatienceWaitsBrieflyForALockAndTheBoundedOneItsBound) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  auto store = openStore(fixture.location());
  ASSERT_TRUE(store);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(fixture.location().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto waitOfALoad = [&](StorePatience patience) {
    store->setPatience(patience);
    testsupport::IgnoredRows sink;
    StoreLoad load;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store->loadAll(sink, load), kSettingDbQueryFailed);
    return std::chrono::steady_clock::now() - start;
  };
  const auto brief = std::chrono::milliseconds(kBriefStoreWaitMilliseconds);
  const auto briefWait = waitOfALoad(StorePatience::kBrief);
  // A quarter is allowed below the nominal wait, and much more above it, since a loaded machine
  // can only make a wait longer. The lower limit shows that the store did wait, the upper one that
  // it did not use the bounded patience by mistake.
  EXPECT_GE(briefWait, brief * 3 / 4);
  EXPECT_LE(briefWait, brief * 10);
  const auto boundedWait = waitOfALoad(StorePatience::kBounded);
  EXPECT_GE(boundedWait, kSqliteLockWait * 3 / 4);
  EXPECT_LE(boundedWait, kSqliteLockWait * 3);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  store->setPatience(StorePatience::kBrief);
  // After two waits that ran out, the connection must have left no read open and no error behind:
  // the lock is gone and a plain read works again.
  EXPECT_EQ(valueOfK(*store), "0");
}

TEST(SqliteStoreTest, WhatOpensAndWhatIsRefusedWithWhichCodeAndReason) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo.db";
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
  // The store has to find out what the path is before such an open; the time limit in the loop
  // below is there for this case.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = dir.path() + "/text.db";
  std::ofstream(text) << std::string(4096, 'x');
  const std::string empty = dir.path() + "/empty.db";
  // A file of no bytes is a valid, empty database to SQLite, unlike the 4096 bytes of text. It is
  // therefore refused for the table it lacks and not as "not a database".
  std::ofstream(empty).flush();
  struct Case {
    std::string what;
    std::string sql;  // run on a fresh settings store; empty: `location` as it is
    std::string location;
    int code;
    std::string reason;
  };
  // Most cases change one property of a store that would otherwise open, so the expected code and
  // reason belong to that change. `reason` is a fragment looked for in the error text; an empty
  // one matches any text.
  const Case cases[] = {
      {"plain store", "SELECT 1", "", kSettingDbOk, ""},
      {"extra table and index", "CREATE TABLE t(x); CREATE INDEX i ON tbl_setting_para(value)", "",
       kSettingDbOk, ""},
      {"missing", "", dir.path() + "/missing.db", kSettingDbCannotOpen, "No such file"},
      {"FIFO", "", fifo, kSettingDbCannotOpen, "a FIFO"},
      {"directory", "", dir.path(), kSettingDbCannotOpen, "a directory"},
      {"device", "", "/dev/null", kSettingDbCannotOpen, "a device"},
      {"text", "", text, kSettingDbNotSettingsDb, "not a database"},
      {"empty file", "", empty, kSettingDbNotSettingsDb, "no table tbl_setting_group"},
      {"view",
       "DROP TABLE tbl_setting_para; CREATE VIEW tbl_setting_para AS "
       "SELECT 1 AS id, 1 AS group_id, 'n' AS name, 'v' AS value",
       "", kSettingDbNotSettingsDb, "is a view"},
      {"generated column",
       "ALTER TABLE tbl_setting_para ADD COLUMN big TEXT AS (zeroblob(100000000))", "",
       kSettingDbNotSettingsDb, "generated or hidden"},
      {"virtual table",
       "DROP TABLE tbl_setting_group; CREATE VIRTUAL TABLE tbl_setting_group USING fts5(id, name)",
       "", kSettingDbNotSettingsDb, "virtual table"},
      {"foreign trigger", "CREATE TRIGGER t AFTER INSERT ON tbl_setting_group BEGIN SELECT 1; END",
       "", kSettingDbNotSettingsDb, "trigger t"},
      {"store without the change log",
       "DROP TABLE tbl_setting_change; DROP TABLE tbl_setting_version; "
       "DROP TRIGGER tbl_setting_para_inserted",
       "", kSettingDbOk, ""},
      {"change log trigger modified",
       "DROP TRIGGER tbl_setting_para_inserted; CREATE TRIGGER tbl_setting_para_inserted "
       "AFTER INSERT ON tbl_setting_para BEGIN UPDATE tbl_setting_version SET version = "
       "version + 1 WHERE id = 1; END",
       "", kSettingDbNotSettingsDb, "trigger tbl_setting_para_inserted is not"},
      {"change log trigger on another table",
       "DROP TRIGGER tbl_setting_group_deleted; CREATE TRIGGER tbl_setting_group_deleted "
       "AFTER DELETE ON tbl_setting_para BEGIN SELECT 1; END",
       "", kSettingDbNotSettingsDb, "tbl_setting_group_deleted"},
      {"foreign trigger on the change log",
       "CREATE TRIGGER t AFTER INSERT ON tbl_setting_change BEGIN SELECT 1; END", "",
       kSettingDbNotSettingsDb, "trigger t on tbl_setting_change"},
      {"change log lookalike table",
       "DROP TABLE tbl_setting_change; CREATE TABLE tbl_setting_change(version INTEGER NOT NULL, "
       "group_id INTEGER, extra)",
       "", kSettingDbNotSettingsDb, "table tbl_setting_change is not"},
      {"change log table as a view",
       "DROP TABLE tbl_setting_version; CREATE VIEW tbl_setting_version AS SELECT 1 AS id, 1 AS "
       "version, 1 AS epoch",
       "", kSettingDbNotSettingsDb, "view tbl_setting_version"},
      {"change log of a newer release", "UPDATE tbl_setting_schema SET version = 3", "",
       kSettingDbNotSettingsDb, "made by a newer release"},
      {"change log version lookalike table",
       "DROP TABLE tbl_setting_schema; CREATE TABLE tbl_setting_schema(id INTEGER PRIMARY KEY, "
       "version)",
       "", kSettingDbNotSettingsDb, "table tbl_setting_schema is not"},
      {"a version 2 trigger modified",
       "DROP TRIGGER tbl_setting_para_replacing; CREATE TRIGGER tbl_setting_para_replacing "
       "BEFORE INSERT ON tbl_setting_para BEGIN SELECT 1; END",
       "", kSettingDbNotSettingsDb, "trigger tbl_setting_para_replacing is not"},
      {"a version 2 trigger in a store without the version table",
       "DROP TABLE tbl_setting_schema; DROP TRIGGER tbl_setting_para_replacing; "
       "CREATE TRIGGER tbl_setting_para_replacing BEFORE INSERT ON tbl_setting_para "
       "BEGIN SELECT 1; END",
       "", kSettingDbNotSettingsDb, "trigger tbl_setting_para_replacing is not"},
      {"extra column", "ALTER TABLE tbl_setting_group ADD COLUMN extra TEXT", "",
       kSettingDbNotSettingsDb, "exactly the columns"},
      {"missing column", "ALTER TABLE tbl_setting_para DROP COLUMN value", "",
       kSettingDbNotSettingsDb, "exactly the columns"},
  };
  for (const Case& c : cases) {
    SettingsFixture fixture(kTree, StoreKind::kSqlite);
    if (!c.sql.empty()) fixture.exec(c.sql);
    const std::string location = c.location.empty() ? fixture.location() : c.location;
    std::unique_ptr<SettingsStore> store;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(openSqliteStore(location, store, error), c.code) << c.what << ": " << error;
    // Far above what any open here needs: it fails a case that waits for a lock or hangs on a
    // special file, which a check of the code alone would not tell apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    // On a refusal the output pointer must stay empty, so that a caller who tests only the pointer
    // does not go on with a store that was turned down.
    EXPECT_EQ(static_cast<bool>(store), c.code == kSettingDbOk) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

// Creating the trigger changes SQLite's schema cookie, so the shape checked at the open no longer
// counts and is checked again. Both ways into a read must refuse: beginRead(), and a select
// without one. As beginRead() failed, there is no read to end.
TEST(SqliteStoreTest, AStoreMadeForeignAfterOpenIsRefusedAtTheNextRead) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  auto store = openStore(fixture.location());
  ASSERT_TRUE(store);
  fixture.exec("CREATE TRIGGER t AFTER INSERT ON tbl_setting_group BEGIN SELECT 1; END");
  std::list<SimGroup> groups;
  EXPECT_EQ(store->beginRead(), kSettingDbNotSettingsDb);
  EXPECT_EQ(store->selectAll(groups), kSettingDbNotSettingsDb);
  EXPECT_TRUE(groups.empty());
}

TEST(SqliteStoreTest, ALocationStartingWithFileIsAFileNameNeverAUri) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The names have to start with "file:", so they can only be relative, and the directory is
  // changed for the whole process. It is put back before `dir` is destroyed.
  std::filesystem::current_path(dir.path());
  // Read as URIs, the second name would ask for a database in memory and the third for another
  // VFS, and neither would create a file of that full name. The check that the file exists,
  // question mark included, tells the two readings apart.
  for (const std::string name : {"file:x.db", "file:y.db?mode=memory", "file:z.db?vfs=unix-none"}) {
    std::unique_ptr<SettingsWriter> writer;
    std::string error;
    ASSERT_EQ(openSettingsWriter(name, true, writer, error), kSettingDbOk) << name << error;
    ASSERT_EQ(writer->createSchema(), kSettingDbOk) << name << writer->lastError();
    ASSERT_EQ(writer->setEntry("/g/", "k", name), kSettingDbOk) << name;
    writer.reset();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/" + name)) << name;
    // The "./" keeps the helper that reads the mode from meeting a name that starts with "file:",
    // so its result does not depend on how it treats URIs.
    EXPECT_EQ(journalMode("./" + name), "wal") << name << ": new stores start in WAL mode";
    auto store = openStore(name);
    if (store) {
      // Each store holds its own name as the value, so opening one of the other files by mistake
      // would show.
      EXPECT_EQ(valueOfK(*store), name);
    }
  }
  std::filesystem::current_path(cwd);
}

// The fixture's store has a rollback journal. Running createSchema() on it again must succeed and
// leave that alone, whereas a store it makes from nothing starts in WAL mode, as the test above
// checks.
TEST(SqliteStoreTest, InitKeepsTheModeOfAnExistingStore) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  std::unique_ptr<SettingsWriter> writer;
  std::string error;
  ASSERT_EQ(openSettingsWriter(fixture.location(), true, writer, error), kSettingDbOk) << error;
  ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
  writer.reset();
  EXPECT_EQ(journalMode(fixture.location()), "delete");
}

TEST(SqliteStoreTest, AReadOverTheBoundIsRefusedAsTooLarge) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  auto store = openStore(fixture.location());
  ASSERT_TRUE(store);
  std::list<SimGroup> groups;
  // 100 bytes are less than the nodes of the two groups take. The real bound is put back before
  // anything is checked, so that a failure here cannot leave the small one to later tests.
  setSqliteReadBoundForTesting(100);
  const int code = store->selectAll(groups);
  setSqliteReadBoundForTesting(kSqliteReadBound);
  EXPECT_EQ(code, kSettingDbTooLarge);
  // A refused read hands out nothing, not the rows it had loaded up to the bound. The select after
  // it shows that the refusal left the connection usable.
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(store->selectAll(groups), kSettingDbOk);
  EXPECT_EQ(groups.size(), 2u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What the heap holds now, as glibc's malloc counts it.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // Blocks that malloc maps directly for large requests are not part of uordblks; without hblkhd
  // they would be missing from the count.
  return info.uordblks + info.hblkhd;
}
#endif

TEST(SqliteStoreTest, TheReadBoundCountsWhatTheListReallyTakes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not report to mallinfo2";
#else
  // The shapes put the weight in different places. Texts of 4 characters fit inside the string
  // objects, so the nodes are what counts; texts of 60 need buffers of their own; groups without
  // entries leave the group nodes and their paths. A bound that miscounts one part fails on the
  // shape where it weighs most.
  const struct {
    const char* what;
    int groups;
    int entriesPerGroup;
    std::size_t textBytes;
  } shapes[] = {{"short texts", 8000, 3, 4},
                {"long texts", 4000, 3, 60},
                {"groups without entries", 20000, 0, 20}};
  for (const auto& shape : shapes) {
    FixtureTree tree;
    for (int g = 0; g < shape.groups; ++g) {
      FixtureGroup group{"/" + std::to_string(g) + std::string(shape.textBytes, 'p') + "/", {}};
      for (int e = 0; e < shape.entriesPerGroup; ++e) {
        group.entries.emplace_back(std::string(shape.textBytes, 'n'),
                                   std::string(shape.textBytes, 'v'));
      }
      tree.push_back(std::move(group));
    }
    SettingsFixture fixture(tree, StoreKind::kSqlite);
    auto store = openStore(fixture.location());
    ASSERT_TRUE(store) << shape.what;
    {
      std::list<SimGroup> warm;  // SQLite's page cache, filled once
      ASSERT_EQ(store->selectAll(warm), kSettingDbOk) << shape.what;
    }
    std::size_t taken = 0;
    {
      std::list<SimGroup> groups;
      const std::size_t before = heapInUse();
      ASSERT_EQ(store->selectAll(groups), kSettingDbOk) << shape.what;
      // Taken while the list is still alive, as its memory is freed at the end of this block. The
      // pages SQLite cached were filled by the read before and are in both figures, so they drop
      // out of the difference.
      taken = heapInUse() - before;
    }
    // Under a bound that the list would pass by a third, the read stops in
    // time; with half as much again as it takes, it succeeds.
    const struct {
      double ofTaken;
      int code;
    } bounds[] = {{0.75, kSettingDbTooLarge}, {1.5, kSettingDbOk}};
    // With 1200000 bytes taken, the bounds are 900000, which must be refused, and 1800000, which
    // must be enough. Together they hold the store's own count to within a fixed range of what
    // malloc really handed out.
    for (const auto& bound : bounds) {
      std::list<SimGroup> groups;
      setSqliteReadBoundForTesting(
          static_cast<std::size_t>(static_cast<double>(taken) * bound.ofTaken));
      const int code = store->selectAll(groups);
      setSqliteReadBoundForTesting(kSqliteReadBound);
      EXPECT_EQ(code, bound.code) << shape.what << ", bound " << bound.ofTaken << " of the "
                                  << taken << " bytes the list takes";
    }
  }
#endif
}

// Fails the reads of a store whose writer was killed in the middle of a write.
TEST(SqliteStoreTest, AKilledWriteLeavesAJournalThatReadersNameAndAWriterRecovers) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(fixture.location().c_str(), &db);
    // A cache of one page and about 1 MB of group names (50 of 20000 characters) force SQLite to
    // write its journal and then the database file before any commit. The kill thus leaves a
    // journal that has to be rolled back.
    sqlite3_exec(db, "PRAGMA cache_size = 1; BEGIN; UPDATE tbl_setting_para SET value = 'lost';",
                 nullptr, nullptr, nullptr);
    std::string big(20000, 'b');
    for (int i = 0; i < 50; ++i) {
      sqlite3_exec(
          db,
          ("INSERT INTO tbl_setting_group(name) VALUES('/" + std::to_string(i) + big + "/')")
              .c_str(),
          nullptr, nullptr, nullptr);
    }
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Confirms that the child ended by the signal and did not exit by itself, which could have
  // closed the database and removed the journal.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(fixture.location() + "-journal"));
  std::unique_ptr<SettingsStore> store;
  std::string error;
  // Rolling the journal back means writing, which a read-only connection cannot do. The code is a
  // failed query and not "not a settings database": the store is sound once a writer has been at
  // it.
  EXPECT_EQ(openSqliteStore(fixture.location(), store, error), kSettingDbQueryFailed) << error;
  EXPECT_NE(error.find("an interrupted write left a journal"), std::string::npos) << error;
  // The writer first rolls back the dead transaction and then sets k. Reading "recovered"
  // afterwards, and a store that opens again, show that nothing of the "lost" update stands in the
  // way.
  writeWithProjectWriter(fixture.location(), "recovered");
  store = openStore(fixture.location());
  ASSERT_TRUE(store);
  EXPECT_EQ(valueOfK(*store), "recovered");
}

// Opens `location` in a child process that runs as an ordinary user (root
// may read anything): the code, and the reason after it.
std::pair<int, std::string> openAsOrdinaryUser(const std::string& location) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe"};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // The group is dropped first, because after setuid() the process may no longer change it. Exit
    // status 100 stands for a failed drop and reaches the test as a code it does not expect.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    std::unique_ptr<SettingsStore> store;
    std::string error;
    const int code = openSqliteStore(location, store, error);
    (void)!write(fds[1], error.data(), error.size());
    // The exit status carries the code, so this works for codes from 0 to 255. _exit() skips the
    // exit handlers and the flushing of output buffers that the child inherited from the test
    // program.
    _exit(code);
  }
  // The parent must close its copy of the write end, or read() would never report the end of the
  // data after the child is gone and the loop below would hang.
  close(fds[1]);
  std::string reason;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) reason.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit status; -1 keeps it apart from the real codes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, reason};
}

TEST(SqliteStoreTest, PermissionProblemsAreCannotOpen) {
  TempDir dir;
  // Readable and searchable by all, writable by its owner only.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string unreadable = dir.path() + "/unreadable.db";
  const std::string wal = dir.path() + "/wal.db";
  for (const std::string& file : {unreadable, wal}) {
    std::unique_ptr<SettingsWriter> writer;
    std::string error;
    ASSERT_EQ(openSettingsWriter(file, true, writer, error), kSettingDbOk) << error;
    ASSERT_EQ(writer->createSchema(), kSettingDbOk) << writer->lastError();
  }
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(chmod(wal.c_str(), 0644), 0);
  // Root's folder is already closed to the other user that the child becomes. Without root the
  // child keeps the test's own user, who owns the folder, so the owner's write permission has to
  // go as well.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  // The WAL store's shared memory is gone with its last writer, and this
  // user may not make it anew in the folder.
  ASSERT_FALSE(std::filesystem::exists(wal + "-shm"));
  const std::pair<std::string, std::string> cases[] = {{unreadable, "Permission denied"},
                                                       {wal, "permissions"}};
  for (const auto& [file, expected] : cases) {
    const auto [code, reason] = openAsOrdinaryUser(file);
    EXPECT_EQ(code, kSettingDbCannotOpen) << file << ": " << reason;
    EXPECT_NE(reason.find(expected), std::string::npos) << file << ": " << reason;
  }
  // Gives the owner write permission back, without which the folder's files could not be removed
  // when `dir` ends.
  chmod(dir.path().c_str(), 0755);
}

// An empty handler, not SIG_IGN: an ignored signal does not interrupt a sleep, while one that is
// handled does.
void ignoreSignal(int) {}

// A wait that added up the sleeps it asked for would count them in full although the timer cuts
// them short, and give up far too early. The elapsed time must still reach the bound, with a
// quarter allowed below it.
TEST(SqliteStoreTest, ALockWaitLastsItsBoundUnderATimerFiringEveryMillisecond) {
  SettingsFixture fixture(kTree, StoreKind::kSqlite);
  auto store = openStore(fixture.location());
  ASSERT_TRUE(store);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(fixture.location().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: every sleep is cut short
  struct sigaction old {};
  sigaction(SIGALRM, &action, &old);
  // Both the first shot and the repeat are 1000 microseconds, so the signal keeps coming for the
  // whole wait.
  const itimerval every{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const int code = store->beginRead();
  const auto waited = std::chrono::steady_clock::now() - start;
  const itimerval off{};
  // The timer is stopped before the old handler returns. The default action of SIGALRM ends the
  // process, so a shot in between would kill the test program.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(code, kSettingDbQueryFailed);
  EXPECT_GE(waited, kSqliteLockWait * 3 / 4);
  EXPECT_LE(waited, kSqliteLockWait * 3);
  // The lock is released by now, so the same connection must be able to begin a read, the
  // interrupted wait notwithstanding. The read that was begun is then ended.
  EXPECT_EQ(store->beginRead(), kSettingDbOk);
  store->endRead();
}

}  // namespace
}  // namespace oxilsettingsdb
